// How the tools speak to their user on standard error: every message goes
// through report(), which puts the tool's name in front.
#pragma once

#include <cstdint>
#include <string>

namespace velgor::tools {

// The tool's own name, defined by each tool ("velgor-ctl").
extern const char* const kToolName;

// Prints "TOOL: " and the formatted text, then ends the line.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...);

}  // namespace velgor::tools
