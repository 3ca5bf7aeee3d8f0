// Configuring a freshly opened driver stream by fixed rules: device channel
// count and rate, period and buffer size, hardware and software parameters,
// and the conversion when the device cannot take the caller's layout.
#pragma once

#include <cstdint>

#include "pcm/pcm.h"

namespace velgor {

// The period: a sixty-fourth of a second, rounded up to a multiple of 64 frames.
int32_t period_frames_for(int32_t rate);
// Periods that fit: rounded down to even, three taken away, rounded down to
// a multiple of three.
int32_t periods_for(int32_t fit);

// 0 on success; otherwise the first failing request's result, VELGOR_EINVAL for a
// format without a sample size (unknown codes, codes of 256 and more) or a
// period of no bytes, or ERR_CONVERSION when the conversion cannot be set up.
int32_t pcm_configure(velgor_pcm* stream, int32_t asked_channels, int32_t asked_rate,
                      uint32_t format);

}  // namespace velgor
