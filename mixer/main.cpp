// Quorvane, the mixer: one window that holds card 0 at its settings.
#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "channel_widgets.h"
#include "forms/layout_log.h"
#include "forms/window_manager.h"
#include "icon.h"
#include "instance.h"
#include "mixer_window.h"
#include "refusal.h"
#include "velgor.h"

namespace {

int g_term_pipe[2] = {-1, -1};

void OnTerm(int) {
  const char c = 't';
  [[maybe_unused]] const ssize_t n = ::write(g_term_pipe[1], &c, 1);
}

void Usage(FILE* to) {
  std::fputs(
      "Usage: quorvane [--help]\n"
      "The mixer for card 0 of the Velgor audio driver: a slider block per playback\n"
      "channel, \"Off\" boxes and locks. It keeps the card at its own values.\n"
      "Click the window's background for the options and the layout dialog.\n"
      "\n"
      "Settings are kept in ./Quorvane.ini (the current directory).\n"
      "The driver's socket is $VELGOR_DEVICE, else $XDG_RUNTIME_DIR/ALSA32$, else\n"
      "/tmp/velgor-<uid>/ALSA32$. One copy runs per driver; a second one against\n"
      "the same driver ends at once. SIGTERM closes the window as the close button\n"
      "does (settings saved).\n"
      "With QUORVANE_LAYOUT_LOG=FILE each window, when shown, appends to FILE where\n"
      "its controls are, to compare with what the screen shows.\n"
      "Without a display, run it in a virtual X server: xvfb-run -a quorvane\n",
      to);
}

// Where windows can go. Qt ends the process when it cannot reach its
// display, so an X server that does not answer is found out first.
enum class Screen { None, Unreachable, Virtual, Real };
Screen FindScreen(forms::TDisplayProbe& probe) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) {
    const std::string p = platform;
    if (p.rfind("offscreen", 0) == 0 || p.rfind("minimal", 0) == 0) return Screen::Virtual;
    return Screen::Real;  // Qt says itself what is wrong with it
  }
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return Screen::Real;
  if (const char* x = std::getenv("DISPLAY"); !x || !*x) return Screen::None;
  return probe.Open(std::chrono::seconds(2)) ? Screen::Real : Screen::Unreachable;
}

// Runs `act` on the user-interface thread for each SIGTERM.
void OnTermSignal(QObject* context, std::function<void()> act) {
  if (g_term_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(g_term_pipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [act = std::move(act)] {
    char c;
    while (::read(g_term_pipe[0], &c, 1) > 0) {
    }
    act();
  });
}

void CloseModal() {
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
}

// The library refused to start: said on standard error, and in a message
// box that a person acknowledges when there is a screen. Returns the status.
int RefuseStart(int argc, char** argv, int32_t result, const char* reason) {
  const Refusal r = ExplainRefusal(result, reason);
  const std::string why = reason ? reason : "no reason given";
  std::fprintf(stderr, "quorvane: the audio library VELGOR did not start (%d): %s\n%s\n%s\n",
               result, why.c_str(), r.what.c_str(), r.todo.c_str());
  forms::TDisplayProbe probe;
  if (FindScreen(probe) == Screen::Real) {
    QApplication app(argc, argv);
    QApplication::setWindowIcon(ProgramIcon());
    probe.Close();
    OnTermSignal(&app, CloseModal);
    forms::ShowMessage(nullptr,
                       QString::fromStdString(r.what + "\n\n" + why + "\n\n" + r.todo),
                       kMainCaption);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "quorvane: unknown argument '%s'\n\n", argv[i]);
    Usage(stderr);
    return 2;
  }

  // SIGTERM (a logout, a kill) closes the window like its close button. The
  // handler only notes it; the message loop acts on it once it runs, so a
  // signal during the start-up is not lost either.
  if (::pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  // The library starts when it is loaded; a refused start-up is the case in
  // which a system loader would not have started the program at all.
  const char* reason = nullptr;
  if (const int32_t started = velgor_startup_result(&reason); started < 0) {
    return RefuseStart(argc, argv, started, reason);
  }

  RegisterLockGlyphs();

  InstanceLock instance;
  switch (instance.Acquire()) {
    case InstanceLock::Result::Acquired: break;
    case InstanceLock::Result::HeldElsewhere: return 0;  // another copy runs
    case InstanceLock::Result::Failed:
      std::fprintf(stderr,
                   "quorvane: cannot take the single-instance lock beside the driver's "
                   "socket: %s\n",
                   instance.Error().c_str());
      return 1;
  }

  forms::TDisplayProbe probe;
  switch (FindScreen(probe)) {
    case Screen::None:
      std::fprintf(stderr,
                   "quorvane: no display. Run it in a virtual X server:\n"
                   "  xvfb-run -a quorvane\n");
      return 1;
    case Screen::Unreachable:
      std::fprintf(stderr,
                   "quorvane: the X server of DISPLAY=%s does not answer. Check DISPLAY, or "
                   "run it in a virtual X server:\n  xvfb-run -a quorvane\n",
                   std::getenv("DISPLAY"));
      return 1;
    case Screen::Virtual:
    case Screen::Real: break;
  }

  QApplication app(argc, argv);
  QApplication::setWindowIcon(ProgramIcon());  // every window's, the dialog's too
  if (const char* log = std::getenv("QUORVANE_LAYOUT_LOG")) forms::SetLayoutLog(log);
  probe.Close();

  auto* form = new MixerWindow;
  // A SIGTERM may come while the creation shows a message; the close waits
  // for the window to be complete.
  bool created = false;
  OnTermSignal(form, [&] {
    CloseModal();
    if (created) {
      form->close();
    } else {
      form->close_asked = true;
    }
  });

  form->Create();
  CorrectTop(*form);
  form->Present();  // placed and sized before the window system sees it
  created = true;
  if (form->close_asked)
    QMetaObject::invokeMethod(
        form, [form] { form->close(); }, Qt::QueuedConnection);

  int status = QApplication::exec();
  form->Destroy();  // saves the settings, stops the watcher
  if (!form->SettingsSaved()) {
    std::fprintf(stderr, "quorvane: the settings were not saved: %s\n",
                 form->SaveError().c_str());
    status = 1;
  }
  if (form->WatcherStuck()) {
    std::fflush(nullptr);
    ::_exit(status);  // the lock goes with the process
  }
  delete form;
  instance.Release();
  return status;
}
