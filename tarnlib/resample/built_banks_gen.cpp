// Writes the arrays of the banks of the ratios between the usual rates, as
// compute_bank lays them out, as C++ definitions: the library is built with
// them, so such pairs compute and copy nothing at run time.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resample/bank.h"
#include "resample/design.h"

namespace {

using namespace velgor::resample_detail;

// The order fixes each ratio's index and so the suffix of its arrays: the first pair, 8000 in and
// 11025 out, becomes 441/320 with suffix 0.
constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

template <class T>
void write_array(std::FILE* out, const char* type, const std::string& name, const T* v, size_t n,
                 size_t per_line) {
  // Declared extern first: a constant array of internal linkage would also
  // be copied into the debugging information.
  std::fprintf(out, "extern const %s %s[%zu];\n", type, name.c_str(), n);
  // The AVX2 kernel reads taps, frame taps and column coefficients with aligned 32-byte loads,
  // which fault on a less aligned address.
  std::fprintf(out, "alignas(32) const %s %s[%zu] = {", type, name.c_str(), n);
  for (size_t i = 0; i < n; ++i)
    std::fprintf(out, "%s%d,", i % per_line == 0 ? "\n" : "", static_cast<int>(v[i]));
  std::fprintf(out, "\n};\n");
}

}  // namespace

//   velgor_built_banks_gen FILE
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velgor_built_banks_gen FILE\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::fprintf(stderr, "velgor_built_banks_gen: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::vector<std::pair<int32_t, int32_t>> ratios;
  for (int32_t in_rate : kRates)
    for (int32_t out_rate : kRates) {
      // Equal rates are left out, so the table has no 1/1 entry.
      if (out_rate == in_rate) continue;
      // From 48000 to 44100 the divisor is 300, which leaves 147/160.
      const auto g = static_cast<int32_t>(gcd(out_rate, in_rate));
      const std::pair<int32_t, int32_t> ratio{out_rate / g, in_rate / g};
      bool seen = false;
      // Several pairs reduce to one ratio: 16000/8000, 22050/11025 and 44100/22050 all give 2/1,
      // and only the first adds an entry.
      for (const auto& r : ratios) seen = seen || r == ratio;
      if (!seen) ratios.push_back(ratio);
    }
  std::string entries;
  for (size_t k = 0; k < ratios.size(); ++k) {
    // The reduced terms serve as the rates: filter factor, length and period depend only on their
    // quotient, so 147/160 designs the same filter as 44100/48000.
    FilterBank* b = compute_bank(ratios[k].first, ratios[k].second);
    if (!b || b->cycle.length == 0) {
      std::fprintf(stderr, "velgor_built_banks_gen: %d/%d has no bank of the expected layout\n",
                   ratios[k].first, ratios[k].second);
      return 1;
    }
    const std::string n = std::to_string(k);
    // The pad entries past the cycle's end are written too, since a group of eight starting near
    // the end reads on into them: a cycle of 147 outputs takes 155 entries.
    const auto entries_of_cycle = static_cast<size_t>(b->cycle.length + Cycle::kPad);
    // Pairs that do not go down read the phases the library is built with.
    const bool unit = b->bank == kUnitPhases;
    if (!unit)
      write_array(out, "int16_t", "kBuiltRows" + n, b->bank, static_cast<size_t>(b->used) * b->length,
                  static_cast<size_t>(b->length));
    write_array(out, "int32_t", "kBuiltOffsets" + n, b->cycle.offsets, entries_of_cycle, 16);
    write_array(out, "int16_t", "kBuiltCycleTaps" + n, b->cycle.taps, entries_of_cycle * b->stride,
                static_cast<size_t>(b->stride));
    if (b->cycle.frame_taps)
      write_array(out, "int16_t", "kBuiltFrameTaps" + n, b->cycle.frame_taps, entries_of_cycle * Cycle::kFrameRow,
                  static_cast<size_t>(Cycle::kFrameRow));
    const Columns& c = b->columns;
    if (c.groups > 0) {
      write_array(out, "int32_t", "kBuiltStarts" + n, c.starts, static_cast<size_t>(c.groups), 16);
      // Each of the groups x pairs rows holds two coefficients for each of eight outputs, so one
      // printed line of 16 numbers is one row.
      write_array(out, "int16_t", "kBuiltCoefs" + n, c.coefs,
                  size_t{2} * Columns::kLanes * static_cast<size_t>(c.groups) * c.pairs, 2 * Columns::kLanes);
    }
    // The conditions here must match those that wrote the arrays above, or an entry would name an
    // array that was never defined.
    entries += "    {" + std::to_string(ratios[k].first) + ", " + std::to_string(ratios[k].second) + ", " +
               (unit ? std::string("kUnitPhases") : "kBuiltRows" + n) + ", kBuiltOffsets" + n +
               ", kBuiltCycleTaps" + n + ", " +
               (b->cycle.frame_taps ? "kBuiltFrameTaps" + n : std::string("nullptr")) + ", " +
               (c.groups > 0 ? "kBuiltStarts" + n + ", kBuiltCoefs" + n : std::string("nullptr, nullptr")) +
               "},\n";
    // The columns reference points into the bank, so the bank is freed only after its last use.
    free_bank(b);
  }
  std::fprintf(out, "extern const BuiltBank kBuiltBanks[%zu];\nconst BuiltBank kBuiltBanks[%zu] = {\n%s};\n",
               ratios.size(), ratios.size(), entries.c_str());
  // Closing flushes buffered output, so a late write error such as a full disk can show up here
  // and fails the run.
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "velgor_built_banks_gen: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
