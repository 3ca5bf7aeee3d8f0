// End-to-end helpers: a real velgor-driver on a private socket, the real
// libvelgor.so loaded fresh in a child process, and programs run against it.
// Nothing here links the library's code: the child loads the shared library
// the build made, as a user's program would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "channel/socket_io.h"
#include "velgor.h"

namespace velgor::testing {

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A velgor-driver process on `<dir>/ALSA32$` (or on `socket`, to stand in for
// a driver that went), started with `args` and waited for until its socket
// accepts a connection. Stopped with SIGTERM.
class DriverProcess {
 public:
  explicit DriverProcess(std::vector<std::string> args = {}, std::string socket = {});
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // False when the driver ended or did not answer in time; `log()` says why.
  bool ready() const { return ready_; }
  const std::string& socket_path() const { return socket_; }
  const std::string& dir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }
  // What the driver printed so far (stdout and stderr).
  std::string output() const;
  // Stops the driver; returns its exit status (as waitpid gives it).
  int stop();

 private:
  TempDir dir_;
  std::string socket_;
  std::string output_file_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The exported functions, looked up in the loaded library by name.
struct LibApi {
#define VELGOR_API_FN(name) decltype(&::name) name = nullptr
  VELGOR_API_FN(velgor_startup_result);
  VELGOR_API_FN(velgor_get_cards);
  VELGOR_API_FN(velgor_get_version);
  VELGOR_API_FN(velgor_get_card_info);
  VELGOR_API_FN(velgor_get_pcm_instances);
  VELGOR_API_FN(velgor_pcm_get_caps);
  VELGOR_API_FN(velgor_pcm_find_pcm_for_chan);
  VELGOR_API_FN(velgor_pcm_find_max_chan);
  VELGOR_API_FN(velgor_pcm_set_pcm);
  VELGOR_API_FN(velgor_get_max_channels);
  VELGOR_API_FN(velgor_mixer_get_ctls_number);
  VELGOR_API_FN(velgor_mixer_get_ctl_list);
  VELGOR_API_FN(velgor_mixer_get_ctl_info);
  VELGOR_API_FN(velgor_mixer_get_ctl_val);
  VELGOR_API_FN(velgor_mixer_put_ctl_val);
  VELGOR_API_FN(velgor_mixer_wait);
  VELGOR_API_FN(velgor_mixer_put_value);
  VELGOR_API_FN(velgor_mixer_get_value);
  VELGOR_API_FN(velgor_mixer_put_value_by_name);
  VELGOR_API_FN(velgor_mixer_get_value_by_name);
  VELGOR_API_FN(velgor_get_id_by_name);
  VELGOR_API_FN(velgor_mixer_get_min_max);
  VELGOR_API_FN(velgor_mixer_get_count_of_values);
  VELGOR_API_FN(velgor_pcm_open);
  VELGOR_API_FN(velgor_pcm_prepare);
  VELGOR_API_FN(velgor_pcm_write);
  VELGOR_API_FN(velgor_pcm_wait);
  VELGOR_API_FN(velgor_pcm_pause);
  VELGOR_API_FN(velgor_pcm_resume);
  VELGOR_API_FN(velgor_pcm_status);
  VELGOR_API_FN(velgor_pcm_close);
#undef VELGOR_API_FN
  // An export looked up by name, for functions not listed above.
  void* handle = nullptr;
  void* symbol(const char* name) const;
};

struct ChildResult {
  int status = -1;     // as waitpid gives it
  std::string output;  // what the child's body returned, or why it failed
  bool exited_ok() const;
};

// Forks; the child points VELGOR_DEVICE at `device`, loads the build's
// libvelgor.so.1 (its start-up runs then), runs `body` and hands back what
// it returns. The child is killed after `timeout_s` seconds. The child
// allocates, so no other thread of the test may be running a program then
// (run_program or run_with_library): one that allocates as this one forks
// can leave the child an allocator lock it never gets (the sanitizers'
// allocators). BackgroundProgram runs beside it without a thread.
ChildResult run_with_library(const std::string& device,
                             const std::function<std::string(const LibApi&)>& body,
                             int timeout_s = 60);

struct ProgramResult {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
  int exit_code() const;  // -1 unless the program exited
};

// Runs a program with VELGOR_DEVICE set to `device` (unset when empty) and
// collects its output. Killed after `timeout_s` seconds. Safe from several
// threads at once.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& device,
                          int timeout_s = 60);

// A program running beside the test, its standard output going into a
// file, with no thread of the test's own.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::string& out_file);
  ~BackgroundProgram();  // kills it if it still runs
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits for it to end, killing it after `timeout`: its status as waitpid
  // gives it, or -1.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// Writes or reads exactly `size` bytes on a socket, riding out EINTR.
using channel::recv_fully;
using channel::send_fully;

// Paths of the build's programs and library; $VELGOR_TEST_DRIVER names
// another velgor-driver binary in place of the build's.
std::string driver_binary();
std::string library_path();

}  // namespace velgor::testing
