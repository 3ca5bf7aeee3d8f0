#include "resample/design.h"
#include "resample/resample.h"

namespace velgor::resample_detail {

// Written by unit_phases_gen when the library is built.
alignas(32) const int16_t kUnitPhases[kResamplePhases * kUnitTaps] = {
#include "resample/unit_phases.inc"
};

}  // namespace velgor::resample_detail
