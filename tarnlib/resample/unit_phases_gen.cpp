// Writes the phases of the filter that every pair whose rate does not go
// down shares (factor 1, 16 taps), by the definition, as the elements of a
// C++ array: the library is built with them, so such pairs compute no
// coefficient at run time.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "resample/design.h"
#include "resample/resample.h"

//   velgor_unit_phases_gen FILE
int main(int argc, char** argv) {
  using namespace velgor::resample_detail;
  if (argc != 2) {
    std::fprintf(stderr, "usage: velgor_unit_phases_gen FILE\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::fprintf(stderr, "velgor_unit_phases_gen: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int16_t row[kUnitTaps];
  double scratch[kUnitTaps];
  for (int32_t p = 0; p < velgor::kResamplePhases; ++p) {
    exact_phase(row, scratch, p, kUnitTaps, 1.0);
    for (int16_t c : row) std::fprintf(out, "%d,", c);
    std::fprintf(out, "\n");
  }
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "velgor_unit_phases_gen: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
