/*
 * Writes the prefix, the formatted text and the newline to stderr in turn; callers leave the final
 * newline out.
 */
#include "tool-report.h"

#include <cstdarg>
#include <cstdio>

namespace velgor::tools {

void report(const char* format, ...) {
  std::fprintf(stderr, "%s: ", kToolName);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

}  // namespace velgor::tools
