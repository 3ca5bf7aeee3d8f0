/*
 * Forks a child process that plays the driver on a Unix socket and spoils its answers by script.
 * The child's accept loop gives one connection at a time to serve(), which reads a request, logs
 * it, fills the data area with a good answer and then applies the scripted misbehaviour to the
 * reply. Connections that must stay open unanswered move to threads of their own, so the loop can
 * go on accepting. After the fork, parent and child share just two files: the socket, whose
 * appearance tells the constructor the server is up, and the log, which requests() reads back.
 */
#include "hostile_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "channel/socket_io.h"
#include "channel/wire.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

// Leaves an area too small for the word untouched, so callers need no size check of their own. The
// memcpy also spares them any concern for alignment.
void put_word(std::vector<std::byte>& area, size_t at, int32_t v) {
  if (area.size() >= at + sizeof v) std::memcpy(area.data() + at, &v, sizeof v);
}

// A refine narrows what the library asks to one stereo 48000 Hz stream with a
// buffer of 64 KiB.
void refine(std::vector<std::byte>& data) {
  if (data.size() != sizeof(snd_pcm_hw_params)) return;
  snd_pcm_hw_params hw;
  std::memcpy(&hw, data.data(), sizeof hw);
  // Only tightens what the client sent: an asked rate of 8000 to 192000 becomes 48000 to 48000,
  // while an asked channel count of exactly 1 stays 1.
  const auto narrow = [&](int var, uint32_t lo, uint32_t hi) {
    snd_interval& i = hw.intervals[var - SND_PCM_HW_PARAM_FIRST_INTERVAL];
    i.min = std::max(i.min, lo);
    i.max = std::min(i.max, hi);
  };
  narrow(SND_PCM_HW_PARAM_CHANNELS, 1, 2);
  narrow(SND_PCM_HW_PARAM_RATE, 48000, 48000);
  narrow(SND_PCM_HW_PARAM_BUFFER_BYTES, 0, 65536);
  narrow(SND_PCM_HW_PARAM_PERIODS, 2, 1024);
  std::memcpy(data.data(), &hw, sizeof hw);
}

// The well-behaved answer: one card of family 0 with one stereo control and
// eight PCM instances, streams that open and take nothing.
void answer_well(uint32_t code, std::vector<std::byte>& data) {
  // A code without a case here keeps its data area as it arrived, so the client gets its own bytes
  // back under a good status.
  switch (code) {
    case REQ_GET_VERSION: put_word(data, 0, REQUIRED_DRIVER_VERSION); break;
    case REQ_GET_CARD_COUNT:
    case REQ_GET_CTL_COUNT: put_word(data, 0, 1); break;
    case REQ_GET_PCM_INSTANCES: put_word(data, 0, 8); break;
    case REQ_MIXER_WAIT: put_word(data, 0, 1); break;
    case REQ_GET_CTL_LIST:
      if (data.size() >= sizeof(snd_ctl_elem_id)) {
        snd_ctl_elem_id id{};
        id.numid = 1;
        std::strcpy(id.name, "Master Playback Volume");
        std::memcpy(data.data(), &id, sizeof id);
      }
      break;
    case REQ_GET_CTL_INFO:
      if (data.size() == sizeof(snd_ctl_elem_info)) {
        snd_ctl_elem_info info{};
        info.id.numid = 1;
        info.type = SND_CTL_ELEM_TYPE_INTEGER;
        info.count = 2;
        info.value.integer.max = 31;
        std::memcpy(data.data(), &info, sizeof info);
      }
      break;
    case REQ_GET_CARD_INFO:
      if (data.size() == sizeof(snd_ctl_card_info)) {
        snd_ctl_card_info info{};
        std::strcpy(info.driver, "Generic");
        std::memcpy(data.data(), &info, sizeof info);
      }
      break;
    case REQ_GET_PCM_CAPS:
      // Fills as many whole records as the client made room for, naming each by its index: room
      // for eight gives "PCM 0" to "PCM 7".
      for (size_t at = 0; at + sizeof(pcm_instance_caps) <= data.size();
           at += sizeof(pcm_instance_caps)) {
        pcm_instance_caps caps{};
        std::snprintf(caps.name, sizeof caps.name, "PCM %zu", at / sizeof caps);
        caps.playback.max_channels = 2;
        std::memcpy(data.data() + at, &caps, sizeof caps);
      }
      break;
    case REQ_PCM_OPEN: put_word(data, 0, 1); break;
    case REQ_PCM_HW_REFINE: refine(data); break;
    case REQ_PCM_STATUS: put_word(data, 0, SND_PCM_STATE_PREPARED); break;
    default: break;
  }
}

void hold_silently(int fd) {
  // Keeps the connection open, saying nothing, until the client goes.
  pollfd p{fd, POLLIN, 0};
  char byte;
  while (::poll(&p, 1, 30'000) == 1 && ::recv(fd, &byte, 1, 0) > 0) {
  }
}

// Serves one connection until the client closes it or the script says stop.
// Returns false for a connection that is to be held open without answers.
bool serve(int fd, const HostileScript& script, int& seen, std::ofstream& log) {
  for (;;) {
    wire::FrameHeader h{};
    if (!channel::recv_fully(fd, &h, sizeof h)) return true;
    // Widened to 64 bits because two 32-bit sizes could wrap round and pass the limit. The check
    // must stay ahead of the allocations below, which trust these sizes.
    if (uint64_t{h.param_size} + h.data_size > wire::kMaxPayload) return true;
    std::vector<std::byte> param(h.param_size);
    std::vector<std::byte> data(h.data_size);
    if (!channel::recv_fully(fd, param.data(), param.size()) ||
        !channel::recv_fully(fd, data.data(), data.size())) {
      return true;
    }
    log << h.code_or_status << ' ' << h.data_size << std::endl;
    // Sample reads come back with no samples, writes take none back.
    if (h.code_or_status == REQ_PCM_WRITE) data.clear();
    answer_well(h.code_or_status, data);
    Misbehaviour what = Misbehaviour::None;
    // The && keeps other codes from being counted, and `seen` lives across connections. With after
    // = 1 the first request of the code sees 0 >= 1 and is answered well; the second and later
    // ones get the misbehaviour.
    if (h.code_or_status == script.code && seen++ >= script.after) what = script.what;

    wire::FrameHeader reply{wire::kReplyMagic, wire::kStatusOk, uint32_t(param.size()),
                            uint32_t(data.size())};
    std::vector<std::byte> out;
    switch (what) {
      case Misbehaviour::Never: return false;
      case Misbehaviour::Hangup: return true;
      case Misbehaviour::Count: put_word(data, 0, script.count); break;
      case Misbehaviour::TooShort:
        // The header must follow the shortened area, or this would be a cut-off reply instead. A
        // one-word answer becomes empty; an area under 4 bytes stays as it is, leaving the reply
        // good.
        if (data.size() >= 4) data.resize(data.size() - 4);
        reply.data_size = uint32_t(data.size());
        break;
      case Misbehaviour::LongData: {
        // A read's data area is as long as its byte count at most.
        size_t asked = data.size();
        if (h.code_or_status == REQ_PCM_READ && param.size() == sizeof(request_block)) {
          request_block block;
          std::memcpy(&block, param.data(), sizeof block);
          // A negative count would turn into a huge size_t, so it is raised to 0 first.
          asked = size_t(std::max(block.byte_count, 0));
        }
        data.resize(asked + 64, std::byte{0x5a});
        reply.data_size = uint32_t(data.size());
        break;
      }
      case Misbehaviour::BadMagic: reply.magic = wire::kRequestMagic; break;
      case Misbehaviour::FailWithData: reply.code_or_status = wire::kStatusGenFailure; break;
      default: break;
    }
    const auto* head = reinterpret_cast<const std::byte*>(&reply);
    out.insert(out.end(), head, head + sizeof reply);
    out.insert(out.end(), param.begin(), param.end());
    out.insert(out.end(), data.begin(), data.end());
    // These three work on the assembled bytes and leave the announced sizes alone: with 100 bytes
    // of areas, HalfPayload sends the header and 50 of them.
    if (what == Misbehaviour::TooLong) out.resize(out.size() + 64, std::byte{0x5a});
    if (what == Misbehaviour::HalfHeader) out.resize(sizeof reply / 2);
    if (what == Misbehaviour::HalfPayload) out.resize(sizeof reply + (out.size() - sizeof reply) / 2);
    channel::send_fully(fd, out.data(), out.size());
    if (what == Misbehaviour::HalfHeader || what == Misbehaviour::HalfPayload) return false;
  }
}

[[noreturn]] void run_server(const std::string& path, const std::string& log_path,
                             const HostileScript& script) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
  // The log is opened after bind() and before setuid(), so both files are created with the test's
  // own rights, even in a directory the other uid cannot write.
  std::ofstream log(log_path);
  // The listening socket carries the credentials of whoever calls listen().
  if (script.run_as != 0 && ::setuid(script.run_as) != 0) ::_exit(3);
  if (::listen(fd, 16) != 0) ::_exit(4);
  std::vector<std::thread> held;
  int seen = 0;
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Refusals are sent before serve() is reached, so such connections leave nothing in the log.
    // RefuseLate waits up to 5 seconds for the request to arrive but does not read it.
    if (script.what == Misbehaviour::Refuse || script.what == Misbehaviour::RefuseLate) {
      pollfd p{c, POLLIN, 0};
      if (script.what == Misbehaviour::RefuseLate) ::poll(&p, 1, 5000);
      const wire::FrameHeader refused{wire::kReplyMagic, uint32_t(wire::kStatusRefused), 0, 0};
      channel::send_fully(c, &refused, sizeof refused);
      ::close(c);
      continue;
    }
    if (serve(c, script, seen, log)) {
      ::close(c);
    } else {
      held.emplace_back([c] {
        hold_silently(c);
        ::close(c);
      });
    }
  }
}

}  // namespace

HostileServer::HostileServer(std::string socket_path, HostileScript script)
    : socket_(std::move(socket_path)), log_(socket_ + ".log") {
  // Empties the stdio buffers so that the child does not inherit a copy of pending output.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) run_server(socket_, log_, script);
  if (pid_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Up once the socket file exists and the server has not ended.
    int status = 0;
    // A child that has ended, for instance because bind() failed, is reaped here. Setting pid_ to
    // -1 then keeps the destructor from signalling a process id that may since belong to another
    // process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (::access(socket_.c_str(), F_OK) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // listen() follows bind()
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HostileServer::~HostileServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(socket_.c_str());
  ::unlink(log_.c_str());
}

// Can be called while the server runs: serve() flushes each line before it answers, so a request
// whose reply has arrived is already in the file.
std::vector<std::string> HostileServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace velgor::testing
