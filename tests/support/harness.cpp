/*
 * Starts the driver, the shared library and other programs in processes of their own and brings
 * back their output and wait status. A DriverProcess forks the driver and polls its socket until
 * it answers, so a test checks ready() before using it. run_with_library loads the library in a
 * forked child that sends one string back over a pipe, while run_program executes a program and
 * gathers both its output streams. BackgroundProgram leaves its program running until it is waited
 * for or destroyed. They share reap(), which turns a child that outlives its deadline into a
 * killed one, and a stored pid above zero stands for a child still to be reaped.
 */
#include "harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VELGOR_TEST_DRIVER_BIN
#error "VELGOR_TEST_DRIVER_BIN must name the velgor-driver program"
#endif
#ifndef VELGOR_TEST_LIBRARY
#error "VELGOR_TEST_LIBRARY must name the built libvelgor.so.1"
#endif

namespace velgor::testing {
namespace {

// Goes on after a short write or an interrupted one. Any other failure drops the rest without a
// word, so the reader just sees a shorter text.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The path has to fit with its closing NUL, hence >= in the size check; a longer one counts as not
// answering. The probe connection is closed at once, so the driver sees a client that sends
// nothing.
bool socket_answers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits for a child for up to `timeout`, then kills it.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The pointers lead into the strings of `args`, which must stay alive and unchanged until the exec
// or spawn is done. The null at the end is how exec finds the end of the list.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (std::string& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment with VELGOR_DEVICE set to `device` (left out
// when empty), made before a fork: a child forked while another thread of
// the test allocates may inherit the allocator's lock held (the sanitizers'
// allocators do not take theirs across fork), so it must not allocate.
std::vector<std::string> child_environment(const std::string& device) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // 14 is the length of "VELGOR_DEVICE=" with its equals sign, so a variable whose name merely
    // starts the same way is kept. Dropping the inherited entry keeps the new one from being a
    // duplicate.
    if (std::strncmp(*e, "VELGOR_DEVICE=", 14) != 0) env.emplace_back(*e);
  }
  if (!device.empty()) env.push_back("VELGOR_DEVICE=" + device);
  return env;
}

}  // namespace

std::string driver_binary() {
  // A benchmark may measure another build's driver beside this one.
  const char* other = std::getenv("VELGOR_TEST_DRIVER");
  // A variable that is set but empty counts as unset.
  return other && *other ? other : VELGOR_TEST_DRIVER_BIN;
}

std::string library_path() { return VELGOR_TEST_LIBRARY; }

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so after the call this string holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "velgor-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// dir_ is declared before socket_ and output_file_, so it is built first and both can take their
// paths from it; reordering the members would break this.
DriverProcess::DriverProcess(std::vector<std::string> args, std::string socket)
    : socket_(socket.empty() ? dir_.path() + "/ALSA32$" : std::move(socket)),
      output_file_(dir_.path() + "/driver.out") {
  std::vector<std::string> argv = {driver_binary(), "--socket", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Empties the stdio buffers so that the child does not start with a copy of pending output.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Both streams go into the file that output() reads. If it cannot be opened, the child keeps
    // the test's own stdout and stderr.
    const int fd = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    auto cargs = c_argv(argv);
    ::execv(cargs[0], cargs.data());
    // Reached just when execv failed. The text lands in the output file, and the exit that follows
    // ends the wait loop in the parent early.
    std::fprintf(stderr, "cannot run %s: %s\n", cargs[0], std::strerror(errno));
    ::_exit(127);
  }
  if (pid_ < 0) return;
  // Generous: the machine may be loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The exit is checked before the socket, so a driver already seen to have ended is not called
  // ready because something else answers on that path. When time runs out pid_ stays set, and the
  // destructor still stops the process.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended before answering
      return;
    }
    if (socket_answers(socket_)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DriverProcess::~DriverProcess() { stop(); }

std::string DriverProcess::output() const {
  // Opened anew on each call, so it works while the driver runs and after stop(). A file that is
  // not there gives an empty string.
  std::ifstream in(output_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int DriverProcess::stop() {
  // Covers a driver that did not start, ended early or was stopped before, so the destructor may
  // follow an explicit stop().
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int status = reap(pid_, std::chrono::seconds(10));
  // Once reaped, the number may be given to another process; clearing it keeps a later stop() from
  // signalling that one.
  pid_ = -1;
  ready_ = false;
  return status;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::string& out_file) {
  std::vector<std::string> args = argv;
  // Hands on the test's own setting; unset and empty both leave the variable out.
  std::vector<std::string> env = child_environment(::getenv("VELGOR_DEVICE") ? ::getenv("VELGOR_DEVICE") : "");
  const std::vector<char*> cargs = c_argv(args);
  const std::vector<char*> cenv = c_argv(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads as empty and standard output goes to the file; standard error stays the
  // test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument must be a path. It returns an error
  // number on failure, and pid_ then stays -1, which started() reports.
  if (::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProgram::~BackgroundProgram() {
  // A timeout of zero kills a program that still runs and also collects it, so no zombie is left.
  if (pid_ > 0) reap(pid_, std::chrono::milliseconds(0));
}

int BackgroundProgram::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const int status = reap(pid_, timeout);
  pid_ = -1;
  return status;
}

void* LibApi::symbol(const char* name) const { return handle ? ::dlsym(handle, name) : nullptr; }

bool ChildResult::exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

ChildResult run_with_library(const std::string& device,
                             const std::function<std::string(const LibApi&)>& body,
                             int timeout_s) {
  int fds[2];
  ChildResult result;
  // Close-on-exec keeps a program started meanwhile from another thread from holding the write end
  // open, which would delay the end of file the parent reads for.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(static_cast<unsigned>(timeout_s));
    if (device.empty()) {
      ::unsetenv("VELGOR_DEVICE");
    } else {
      ::setenv("VELGOR_DEVICE", device.c_str(), 1);
    }
    LibApi api;
    // RTLD_NOW binds every symbol here, so an unresolved one fails the load instead of the first
    // call in `body`.
    api.handle = ::dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!api.handle) {
      write_all(fds[1], std::string("dlopen failed: ") + ::dlerror());
      ::_exit(3);
    }
    bool missing = false;
// One token names both the field and the symbol, so the two cannot drift apart. A function added
// to LibApi needs a line here too, or its pointer stays null and `missing` does not notice.
#define VELGOR_RESOLVE(name)                                               \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(api.handle, #name)); \
  missing = missing || !api.name;
    VELGOR_RESOLVE(velgor_startup_result)
    VELGOR_RESOLVE(velgor_get_cards)
    VELGOR_RESOLVE(velgor_get_version)
    VELGOR_RESOLVE(velgor_get_card_info)
    VELGOR_RESOLVE(velgor_get_pcm_instances)
    VELGOR_RESOLVE(velgor_pcm_get_caps)
    VELGOR_RESOLVE(velgor_pcm_find_pcm_for_chan)
    VELGOR_RESOLVE(velgor_pcm_find_max_chan)
    VELGOR_RESOLVE(velgor_pcm_set_pcm)
    VELGOR_RESOLVE(velgor_get_max_channels)
    VELGOR_RESOLVE(velgor_mixer_get_ctls_number)
    VELGOR_RESOLVE(velgor_mixer_get_ctl_list)
    VELGOR_RESOLVE(velgor_mixer_get_ctl_info)
    VELGOR_RESOLVE(velgor_mixer_get_ctl_val)
    VELGOR_RESOLVE(velgor_mixer_put_ctl_val)
    VELGOR_RESOLVE(velgor_mixer_wait)
    VELGOR_RESOLVE(velgor_mixer_put_value)
    VELGOR_RESOLVE(velgor_mixer_get_value)
    VELGOR_RESOLVE(velgor_mixer_put_value_by_name)
    VELGOR_RESOLVE(velgor_mixer_get_value_by_name)
    VELGOR_RESOLVE(velgor_get_id_by_name)
    VELGOR_RESOLVE(velgor_mixer_get_min_max)
    VELGOR_RESOLVE(velgor_mixer_get_count_of_values)
    VELGOR_RESOLVE(velgor_pcm_open)
    VELGOR_RESOLVE(velgor_pcm_prepare)
    VELGOR_RESOLVE(velgor_pcm_write)
    VELGOR_RESOLVE(velgor_pcm_wait)
    VELGOR_RESOLVE(velgor_pcm_pause)
    VELGOR_RESOLVE(velgor_pcm_resume)
    VELGOR_RESOLVE(velgor_pcm_status)
    VELGOR_RESOLVE(velgor_pcm_close)
#undef VELGOR_RESOLVE
    if (missing) {
      write_all(fds[1], "an export is missing from the library");
      ::_exit(4);
    }
    // Exit status 0 says that the body returned; what it found is in the text alone. Status 3
    // stands for a failed load and 4 for a missing export.
    write_all(fds[1], body(api));
    ::close(fds[1]);
    // No exit handlers: the parent's test framework is not ours to run here.
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    result.output = "fork failed";
    return result;
  }
  char buf[4096];
  // Reads to the end of file before reaping: a child with more output than the pipe holds would
  // block in write if the parent waited for its exit first.
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The child's alarm should come first; the 10 extra seconds make this a backstop, 70 for the
  // default of 60.
  result.status = reap(pid, std::chrono::seconds(timeout_s + 10));
  return result;
}

int ProgramResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& device,
                          int timeout_s) {
  ProgramResult result;
  int out[2];
  int err[2];
  // The status stays -1, which does not decode as an exit, so exit_code() gives -1 as well.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(device);
  const std::vector<char*> cargs = c_argv(args);
  const std::vector<char*> cenv = c_argv(env);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing that allocates from here on (see child_environment).
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::alarm(static_cast<unsigned>(timeout_s));  // kept across exec
    ::execve(cargs[0], cargs.data(), cenv.data());
    // A fixed array and a bare write need no allocation; the - 1 leaves out the closing NUL.
    static const char failed[] = "cannot run the program\n";
    (void)!::write(2, failed, sizeof failed - 1);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes are watched together, since reading one to its end first could hang once the
  // program fills the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, and the read must still happen to get the 0 that closes
      // this side.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished side no longer wakes the loop while the
        // other goes on.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Finds something to close just when poll itself failed and left the loop early.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  result.status = pid > 0 ? reap(pid, std::chrono::seconds(timeout_s + 10)) : -1;
  return result;
}

}  // namespace velgor::testing
