// A stand-in driver that answers badly on purpose. It runs in a process of
// its own (so that it can run as another user), serves one small card well
// enough for the library's start-up and a stream open, and misbehaves on one
// function code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velgor::testing {

enum class Misbehaviour {
  None,
  Never,        // reads the request and never answers (the connection stays open)
  Hangup,       // closes the connection instead of answering
  HalfHeader,   // sends half a reply header, then stays silent
  HalfPayload,  // sends the header and half the payload, then stays silent
  TooLong,      // sends 64 bytes more than the header announces
  LongData,     // announces (and sends) a data area 64 bytes longer than asked
  TooShort,     // announces (and sends) a data area 4 bytes shorter than asked
  BadMagic,     // a reply header with the request's magic
  FailWithData, // a failed transport status that still carries the areas
  Count,        // answers well, with `count` in the out word
  Refuse,       // turns every connection away as the driver turns away another user's
  RefuseLate,   // the same, once the first request has arrived
};

struct HostileScript {
  uint32_t code = 0;  // the function code that gets the misbehaviour
  Misbehaviour what = Misbehaviour::None;
  int after = 0;      // answer this many requests of `code` well first
  int32_t count = 0;  // Count: the out word
  uid_t run_as = 0;   // 0: the test's own user; else this uid listens
};

class HostileServer {
 public:
  // Listens on `socket_path` (in a directory that must exist) and serves
  // until destroyed.
  HostileServer(std::string socket_path, HostileScript script);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  bool ready() const { return ready_; }
  // "code data_size" per request the server read, in order.
  std::vector<std::string> requests() const;

 private:
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace velgor::testing
