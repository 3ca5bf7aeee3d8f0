// The cost of a mixer value read (2 driver requests) and write (3), each
// request on a connection of its own, against the floor: the same number of
// bare connect, one request, close round trips on a Unix socket, against a
// minimal server in this process that answers every request with a fixed
// reply of the same size.
//
//   build/bin/mixer_api_bench [--benchmark_repetitions=N ...]
//
// Runs 7 repetitions of each in random order and prints the ratios of the
// medians at the end. The goal is within 1.5x of the floor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "velgor.h"

namespace {

using velgor::testing::DriverProcess;
using velgor::testing::recv_fully;
using velgor::testing::send_fully;
using velgor::testing::TempDir;

constexpr uint32_t kHeader = 16;  // the frame header: magic, code/status, two sizes
constexpr uint32_t kRequestMagic = 0x51474c56;
constexpr uint32_t kReplyMagic = 0x52474c56;

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  return addr;
}

// Answers each connection's one request with a reply of the same size.
class FloorServer {
 public:
  explicit FloorServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address_of(path_);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0) {
      std::perror("floor server");
      std::exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FloorServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A last connection wakes the accept if shutdown did not.
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address_of(path_);
    ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(c);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      uint32_t h[4];
      if (recv_fully(c, h, sizeof h)) {
        const size_t payload = size_t{h[2]} + h[3];
        if (payload <= buffer.size() - kHeader && recv_fully(c, buffer.data() + kHeader, payload)) {
          const uint32_t reply[4] = {kReplyMagic, 0, h[2], h[3]};
          std::memcpy(buffer.data(), reply, sizeof reply);
          send_fully(c, buffer.data(), kHeader + payload);
        }
      }
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One bare round trip: connect, one request frame of a control request's
// size (word parameter, `data` bytes of record), its reply, close.
bool bare_roundtrip(const sockaddr_un& addr, uint32_t data) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  char frame[kHeader + 4 + 708] = {};
  const uint32_t h[4] = {kRequestMagic, 82, 4, data};
  std::memcpy(frame, h, sizeof h);
  ok = ok && send_fully(fd, frame, kHeader + 4 + data);
  ok = ok && recv_fully(fd, frame, kHeader + 4 + data);
  ::close(fd);
  return ok;
}

struct Library {
  void* handle = nullptr;
  decltype(&velgor_mixer_get_value) get_value = nullptr;
  decltype(&velgor_mixer_put_value) put_value = nullptr;
  decltype(&velgor_get_id_by_name) id_by_name = nullptr;
  decltype(&velgor_startup_result) startup_result = nullptr;
};

struct World {
  TempDir dir;
  std::unique_ptr<DriverProcess> driver;
  std::unique_ptr<FloorServer> floor;
  sockaddr_un floor_addr{};
  Library lib;
  int32_t volume_id = 0;
};

World* g_world = nullptr;

void BM_GetValue(benchmark::State& state) {
  const Library& lib = g_world->lib;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib.get_value(0, g_world->volume_id, 0));
  }
}

void BM_PutValue(benchmark::State& state) {
  const Library& lib = g_world->lib;
  int32_t v = 0;
  for (auto _ : state) {
    if (lib.put_value(0, g_world->volume_id, 10 + (v++ & 1), 0) != 0) {
      state.SkipWithError("put_value failed");
      break;
    }
  }
}

void BM_Floor(benchmark::State& state) {
  // The records a value read moves: element info, element value; a write
  // moves the value once more.
  const uint32_t sizes[3] = {272, 708, 708};
  const auto trips = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < trips; ++i) {
      if (!bare_roundtrip(g_world->floor_addr, sizes[i])) {
        state.SkipWithError("floor round trip failed");
        return;
      }
    }
  }
}

BENCHMARK(BM_GetValue)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(2)->UseRealTime();
BENCHMARK(BM_PutValue)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(3)->UseRealTime();

// Keeps each benchmark's real time per repetition; the ratios use medians,
// which a noisy neighbour moves less than means.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) const {
    const auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions in random order, so that the library and its floor share the
  // machine's ups and downs; flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions, interleave, min_time});
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
  World world;
  g_world = &world;
  world.driver = std::make_unique<DriverProcess>(std::vector<std::string>{});
  if (!world.driver->ready()) {
    std::fprintf(stderr, "velgor-driver did not start:\n%s\n", world.driver->output().c_str());
    return 1;
  }
  world.floor = std::make_unique<FloorServer>(world.dir.path() + "/floor.sock");
  world.floor_addr = address_of(world.floor->path());

  // The library starts when it is loaded: point it at our driver first.
  ::setenv("VELGOR_DEVICE", world.driver->socket_path().c_str(), 1);
  Library& lib = world.lib;
  lib.handle = ::dlopen(velgor::testing::library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    std::fprintf(stderr, "cannot load the library: %s\n", ::dlerror());
    return 1;
  }
  lib.get_value = reinterpret_cast<decltype(lib.get_value)>(::dlsym(lib.handle, "velgor_mixer_get_value"));
  lib.put_value = reinterpret_cast<decltype(lib.put_value)>(::dlsym(lib.handle, "velgor_mixer_put_value"));
  lib.id_by_name = reinterpret_cast<decltype(lib.id_by_name)>(::dlsym(lib.handle, "velgor_get_id_by_name"));
  lib.startup_result =
      reinterpret_cast<decltype(lib.startup_result)>(::dlsym(lib.handle, "velgor_startup_result"));
  const char* reason = nullptr;
  if (!lib.get_value || !lib.put_value || !lib.id_by_name || !lib.startup_result ||
      lib.startup_result(&reason) != 0) {
    std::fprintf(stderr, "the library did not start: %s\n", reason ? reason : "missing exports");
    return 1;
  }
  world.volume_id = lib.id_by_name(0, "Master Playback Volume", 0);
  if (world.volume_id <= 0) {
    std::fprintf(stderr, "the driver's card has no \"Master Playback Volume\"\n");
    return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double get = reporter.median("BM_GetValue/real_time");
  const double floor2 = reporter.median("BM_Floor/2/real_time");
  const double put = reporter.median("BM_PutValue/real_time");
  const double floor3 = reporter.median("BM_Floor/3/real_time");
  if (get > 0 && floor2 > 0) {
    std::printf("velgor_mixer_get_value / 2 bare round trips: %.2fx (%.1f us / %.1f us; goal <= 1.5x)\n",
                get / floor2, get / 1000, floor2 / 1000);
  }
  if (put > 0 && floor3 > 0) {
    std::printf("velgor_mixer_put_value / 3 bare round trips: %.2fx (%.1f us / %.1f us; goal <= 1.5x)\n",
                put / floor3, put / 1000, floor3 / 1000);
  }
  benchmark::Shutdown();
  return 0;
}
