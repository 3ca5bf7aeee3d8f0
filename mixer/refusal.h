// A refused start-up of the audio library, told to a person: what went
// wrong and what to do about it.
#pragma once

#include <cstdint>
#include <string>

struct Refusal {
  std::string what;  // one line; the program's own message where it has one
  std::string todo;  // what to do next
};

// `result` and `reason` as velgor_startup_result gives them.
Refusal ExplainRefusal(int32_t result, const char* reason);
