// The WAV readers: the chunk walker, velgor-play's header checks and the
// driver's capture-file reader. Any bytes give a layout or an error, and
// what a reader accepts lies inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/wav.h"
#include "velgor-play-wav.h"
#include "wavfile/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velgor;
  static const int fd = ::memfd_create("wav", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    wav::Layout layout;
    std::string error;
    if (wav::read_layout(f, layout, error)) {
      if (layout.data_offset + layout.present_bytes != size) __builtin_trap();
    }
    std::rewind(f);
    play::WavInfo info;
    if (play::read_wav_header(f, info, error)) {
      if (info.data_offset + info.data_bytes > size) __builtin_trap();
    }
    std::fclose(f);
  }
  try {
    const driver::WavData w = driver::read_wav16(path);
    if (w.samples.size() * 2 > size || w.channels == 0) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
