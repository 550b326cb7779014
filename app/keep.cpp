// The keeper without a window: a program of its own, without the toolkit or WebKit, so
// that what stays running all day is small.
//   quillory-keeper --window-program PATH [--lock-fd N]
// With a lock handed over (a window closed with work left) it goes on at once; without,
// it is the login's start: it takes the lock only when the stores have an owner nowhere
// else and there is a data folder, and ends at once when there is no work.
#include <glib-unix.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/owner.h"
#include "app/ticker.h"
#include "desktop/instance.h"
#include "desktop/notify.h"

namespace qy::ui {
namespace {

constexpr std::int64_t kPickTimeMs = 120'000;

// Children the window's image left behind (WebKit's processes, on their way out): still
// this process's to reap. Only these are waited for, never any child, so that a tool the
// tunnel runs keeps its own exit status.
std::vector<pid_t> leftChildren() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

void reap(std::vector<pid_t>& pids) {
  std::erase_if(pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// The keeper without a window, as the stores' owner holding lock: the tunnel kept current
// and reminders given as notifications, on a beat, until no work is left. A start of the
// window, or a notification picked, hands the ownership back to windowProgram.
int runKeeper(std::unique_ptr<InstanceLock> lock, const std::string& windowProgram) {
  std::unique_ptr<Kept> kept;
  try {
    kept = std::make_unique<Kept>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not start: %s\n", e.what());
    return 1;
  }
  if (!workLeft(*kept)) return 0;

  GMainLoop* const loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<bool> toWindow{false};
  std::mutex tokenMutex;
  std::string token;
  // Any thread: ends the loop so that the window starts in this process.
  auto openWindow = [&](const std::string& given) {
    {
      std::lock_guard guard(tokenMutex);
      token = given;
    }
    toWindow = true;
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer l) {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop, nullptr);
  };

  std::atomic<bool> pageListening{false};
  Served served(kept->bindingMutex);
#ifdef QY_HAVE_CONNECTION_BINDINGS
  Keeper keeper(kept->engine, kept->tunnel);
  Keeper* const tunnelKeeper = &keeper;
#else
  Keeper* const tunnelKeeper = nullptr;
#endif
  for (auto& [name, body] : lockedBodies(*kept, pageListening, tunnelKeeper, true)) {
    served.add(name, body);
  }
  served.add("qy_ask", askBody(), false);
  Notifier notifier(openWindow);

  struct Beat {
    Kept& kept;
    Keeper* keeper;
    Notifier& notifier;
    GMainLoop* loop;
    std::string trouble;  // the renewal's failure last said
    std::int64_t saidAt = 0;  // when a notification last went out (steady ms)
    std::vector<pid_t> left = leftChildren();
  } beat{*kept, tunnelKeeper, notifier, loop, {}};
  auto each = [](gpointer data) -> gboolean {
    Beat& b = *static_cast<Beat*>(data);
    reap(b.left);
    std::vector<std::string> said;
    {
      std::lock_guard guard(b.kept.bindingMutex);
#ifdef QY_HAVE_CONNECTION_BINDINGS
      b.keeper->pass();
      // A failed renewal is said once, in the page's words; a mended one needs no word.
      const std::string& now = b.keeper->trouble();
      if (!now.empty() && now != b.trouble) said.push_back("The tunnel could not be renewed: " + now);
      b.trouble = now;
#endif
      try {
        for (std::string& text : b.kept.desk.due(Ticker::systemClock())) said.push_back(std::move(text));
      } catch (const std::exception&) {
        // the book could not be read this time; the next beat tries again
      }
    }
    const std::int64_t now = g_get_monotonic_time() / 1000;
    if (!said.empty()) b.saidAt = now;
    b.notifier.post(said);
    // A notification just given may still be picked, which opens the window: the keeper
    // waits a while for that before it ends for want of work.
    if (now - b.saidAt >= kPickTimeMs && !workLeft(b.kept)) g_main_loop_quit(b.loop);
    return G_SOURCE_CONTINUE;
  };
  g_timeout_add_seconds(5, each, &beat);
  auto quit = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_CONTINUE;
  };
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(signal, quit, loop);

  std::unique_ptr<InstanceServer> server =
      serve(*lock, {[&openWindow](const std::string& t) { openWindow(t); },
                    [&served](const std::string& name, const std::string& request) {
                      return served.call(name, request);
                    }});
  each(&beat);  // a reminder already due is not kept waiting a beat
  g_main_loop_run(loop);

  // Command runs in progress are served to their end first.
  const std::size_t stillRunning = server ? server->stop(kCallTime) : 0;
  if (stillRunning > 0) {
    (void)kept.release();
    (void)server.release();
    lock->empty();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  server.reset();
  if (toWindow) {
    kept.reset();
    std::lock_guard guard(tokenMutex);
    // The launcher's token lets the window take the front; GTK reads it at start.
    if (!token.empty()) {
      ::setenv("XDG_ACTIVATION_TOKEN", token.c_str(), 1);
      ::setenv("DESKTOP_STARTUP_ID", token.c_str(), 1);
    }
    startAgain(*lock, windowProgram, {"--window"});
  }
  return 0;
}


}  // namespace
}  // namespace qy::ui

int main(int argc, char** argv) {
  using namespace qy::ui;
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 2 || words[0] != "--window-program") {
    std::fprintf(stderr, "usage: quillory-keeper --window-program PATH [--lock-fd N]\n");
    return 2;
  }
  std::unique_ptr<InstanceLock> lock;
  try {
    lock = handedOver(words, 2);
    if (!lock) {
      if (words.size() != 2) {
        std::fprintf(stderr, "usage: quillory-keeper --window-program PATH [--lock-fd N]\n");
        return 2;
      }
      // Nothing to keep without a data folder, and then nothing is made.
      if (!std::filesystem::exists(qy::Bead::dataPath())) return 0;
      lock = InstanceLock::tryTake(instanceDir());
      if (!lock) return 0;  // a window or a keeper already owns the stores
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not start: %s\n", e.what());
    return 1;
  }
  return runKeeper(std::move(lock), words[1]);
}
