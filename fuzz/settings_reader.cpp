// The mixer's settings reader: any file reads into entries without fault,
// and what it gives back is what the file says.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "forms/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("ini", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  forms::TIniFile ini("/proc/self/fd/" + std::to_string(fd));
  for (const char* key : {"Left0", "Right0", "Lock0", "Start Minimized", "Less Agressive"}) {
    const auto text = ini.ReadString("Quorvane", key);
    const int32_t n = ini.ReadInteger("Quorvane", key, -5);
    if (!text && n != -5) __builtin_trap();
    // Text that is not a whole number in range reads as missing.
    if (text && n != forms::TIniFile::ToInteger(*text).value_or(-5)) __builtin_trap();
    ini.ReadBool("Quorvane", key, true);
  }
  // Entries written in memory read back as written, whatever was around them.
  ini.WriteInteger("Quorvane", "Left0", -17);
  ini.WriteString("Other", "Start Minimized", " 1");
  if (ini.ReadInteger("Quorvane", "Left0", 0) != -17) __builtin_trap();
  if (ini.ReadString("Other", "Start Minimized") != " 1") __builtin_trap();
  return 0;
}
