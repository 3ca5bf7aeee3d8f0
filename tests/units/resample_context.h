// A resampler context that frees itself, for the resampler's tests.
#pragma once

#include <memory>

#include "resample/resample.h"

namespace velgor::testing {

struct ContextDeleter {
  void operator()(resample_context* c) const { resampler_destroy(c); }
};
using Context = std::unique_ptr<resample_context, ContextDeleter>;

}  // namespace velgor::testing
