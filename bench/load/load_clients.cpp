// Load for bench/load/run.sh.
//   load_clients CLIENTS SECONDS: N clients, each a thread with a control of
//     its own ("Load <i>", numid i + 1), put a new value and read it back in a
//     loop through the library for S seconds. Prints the calls made, the
//     calls that failed and the values read back wrong (a lost change).
//   load_clients --flood N SECONDS: N connections at once, each asks for the
//     driver's version and stays, idle, for S seconds; then all close.
//     Prints the connections answered.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/wire.h"
#include "velgor.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: load_clients CLIENTS SECONDS | load_clients --flood CONNECTIONS SECONDS\n"
               "  (VELGOR_DEVICE names the driver)\n");
  return 2;
}

int get_put(int clients, double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  if (const char* why = nullptr; velgor_startup_result(&why) != 0) {
    std::fprintf(stderr, "load_clients: the library did not start: %s\n", why ? why : "?");
    return 1;
  }
  std::atomic<long> calls{0}, failed{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; std::chrono::steady_clock::now() < until; ++i) {
        const int32_t x = t * 1000 + i % 1000;
        if (velgor_mixer_put_value(0, t + 1, x, 0) < 0) ++failed;
        const int32_t got = velgor_mixer_get_value(0, t + 1, 0);
        if (got < 0) ++failed;
        else if (got != x) ++lost;
        calls += 2;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::printf("calls %ld failed %ld lost %ld\n", calls.load(), failed.load(), lost.load());
  return failed || lost ? 1 : 0;
}

// One version request on a new connection to the driver: its socket, or -1.
int connect_and_ask(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  struct {
    velgor::wire::FrameHeader h;
    int32_t word;
  } request{{velgor::wire::kRequestMagic, REQ_GET_VERSION, 0, 4}, 0};
  velgor::wire::FrameHeader reply{};
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, &request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request) ||
      ::recv(fd, &reply, sizeof reply, MSG_WAITALL) != ssize_t(sizeof reply) ||
      reply.magic != velgor::wire::kReplyMagic) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int32_t version = 0;
  ::recv(fd, &version, sizeof version, MSG_WAITALL);
  return fd;
}

int flood(int connections, double seconds) {
  const char* path = std::getenv("VELGOR_DEVICE");
  if (!path || !*path) return usage();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, rlim_t(connections) + 64));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_and_ask(path);
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (const int fd : fds) ::close(fd);
  std::printf("connections %d answered %zu\n", connections, fds.size());
  return int(fds.size()) == connections ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--flood") == 0 && std::atoi(argv[2]) > 0 && std::atof(argv[3]) > 0) {
    return flood(std::atoi(argv[2]), std::atof(argv[3]));
  }
  if (argc != 3 || std::atoi(argv[1]) <= 0 || std::atof(argv[2]) <= 0) return usage();
  return get_put(std::atoi(argv[1]), std::atof(argv[2]));
}
