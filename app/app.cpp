// Start-up in the order the bindings need, the event loop, and shutdown in reverse.
#include "app/app.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include "app/assemble.h"
#include "app/owner.h"
#include "cli/cli.h"
#include "cli/cli_args.h"
#include "app/companion_bindings.h"
#include "app/frame.h"
#include "desktop/instance.h"
#include "desktop/notify.h"
#include "app/ticker.h"
#include "desktop/window.h"
#include "companion/companion.h"
#include "service/http.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/tunnel.h"
#ifdef QY_HAVE_CONNECTION_BINDINGS
#include "app/connection_bindings.h"
#include "engine/engine.h"
#include "engine/keeper.h"
#endif


namespace qy::ui {
namespace {

// Raises the window for a later start, until shutdown takes the window away.
struct Forward {
  std::mutex m;
  Window* window = nullptr;

  void operator()(const std::string& token) {
    std::lock_guard guard(m);
    if (window != nullptr) {
      window->dispatch([w = window, token] { w->bringForward(token); });
    }
  }
  void close() {
    std::lock_guard guard(m);
    window = nullptr;
  }
};

// The token a launcher hands a start so that its window may take the front.
std::string activationToken() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a start waits for an owner that is still starting or just ending, and for a
// command run that owns the stores without a window.
constexpr auto kOwnerSilence = std::chrono::seconds(5);
constexpr auto kCommandRun = std::chrono::minutes(2);

// Nothing of the window's stays in the home folder: WebKit's runtime files go to a runtime
// folder, and Mesa's shader cache (~/.cache/mesa_shader_cache) to the instance's own folder,
// which goes when the window does. Without any cache, GL on the CPU compiles every shader
// of the window again: half a second more to the first paint and some 30 MB. A value the
// user set wins.
void keepOutOfHome(const InstanceLock& lock) {
  useRuntimeFolder(lock);
  ::setenv("MESA_SHADER_CACHE_DIR", (lock.dir() / "shaders").c_str(), 0);
}

// The lock for a window of this process, or null when a window elsewhere was asked to come
// forward instead. A command run holding the lock is waited for.
std::unique_ptr<InstanceLock> lockOrRaise(const std::filesystem::path& dir) {
  const nlohmann::json raise = {{"op", "raise"}, {"token", activationToken()}};
  const auto start = steady_clock::now();
  bool commandRuns = false;
  for (;;) {
    if (auto lock = InstanceLock::tryTake(dir)) return lock;
    const Exchange e = askOwner(dir, raise, std::chrono::seconds(2));
    if (e.kind == Exchange::Kind::answered && e.reply.value("ok", false)) return nullptr;
    commandRuns = e.kind == Exchange::Kind::answered;
    if (steady_clock::now() - start > (commandRuns ? kCommandRun : kOwnerSilence)) {
      throw std::runtime_error(commandRuns ? "a command run still holds the data folder"
                                           : "another start of it holds the data folder and "
                                             "does not answer");
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// The stores' owner for a command run when no other process owns them: the lock, the
// long-lived objects and the channel, so that other command runs are served meanwhile.
struct CommandOwner {
  std::unique_ptr<InstanceLock> lock;
  std::unique_ptr<Kept> kept;
  std::atomic<bool> pageListening{false};
  Served served;
  std::unique_ptr<InstanceServer> server;

  explicit CommandOwner(std::unique_ptr<InstanceLock> held)
      : lock(std::move(held)), kept(std::make_unique<Kept>()), served(kept->bindingMutex) {
    for (auto& [name, body] : lockedBodies(*kept, pageListening)) served.add(name, body);
    served.add("qy_ask", askBody(), false);
    // No window here: a raise is answered so, and the window's start waits for the lock.
    server = serve(*lock, {nullptr, [this](const std::string& name, const std::string& request) {
                             return served.call(name, request);
                           }});
  }
};

// Carries page calls to the stores' owner, or becomes the owner when there is none.
class CommandCaller {
public:
  explicit CommandCaller(std::filesystem::path dir) : dir_(std::move(dir)) {}

  nlohmann::json operator()(const std::string& name, const std::string& request) {
    const auto start = steady_clock::now();
    for (;;) {
      if (owner_) {
        std::optional<nlohmann::json> reply = owner_->served.call(name, request);
        return reply ? std::move(*reply) : nlohmann::json{{"ok", false}, {"error", "no such call"}};
      }
      if (auto lock = InstanceLock::tryTake(dir_)) {
        try {
          owner_ = std::make_unique<CommandOwner>(std::move(lock));
        } catch (const std::exception& e) {
          throw std::runtime_error(std::string("Quillory could not start: ") + e.what());
        }
        continue;
      }
      nlohmann::json message = {{"op", "call"}, {"name", name}, {"request", request}};
      Exchange e = askOwner(dir_, message, kCallTime);
      keys::wipe(message["request"].get_ref<std::string&>());  // a sign-in's holds the key
      if (e.kind == Exchange::Kind::answered) return std::move(e.reply);
      if (e.kind == Exchange::Kind::broken) {
        throw std::runtime_error("Quillory ended or stopped answering before the command was done.");
      }
      if (steady_clock::now() - start > kOwnerSilence) {
        throw std::runtime_error("Quillory is running but does not answer.");
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // Serves other command runs to the end of what they asked. Gives false when some are
  // still being served and the process must end without tearing down.
  bool finish() {
    return !owner_ || !owner_->server || owner_->server->stop(kCallTime) == 0;
  }

  // A tunnel this run brought up, or a reminder it set, is kept after the run has ended,
  // as a closed window leaves them: by the keeper, in the background.
  void leaveKeeper() {
    if (owner_ && workLeft(*owner_->kept)) keepInBackground(*owner_->lock);
  }

  ~CommandCaller() {
    if (owner_ && owner_->server && owner_->server->stop(milliseconds(0)) > 0) {
      (void)owner_.release();  // a handler still stands on it
    }
  }

private:
  std::filesystem::path dir_;
  std::unique_ptr<CommandOwner> owner_;
};

}  // namespace

int runCommandLine(int argc, char** argv) {
  const cli::Command command = cli::parse(std::vector<std::string>(argv + 1, argv + argc));
  const cli::Terminal terminal = cli::systemTerminal();
  const bool local = command.op == cli::Op::help || command.op == cli::Op::version ||
                     command.op == cli::Op::usage || command.op == cli::Op::window;
  if (local) return cli::run(command, nullptr, terminal, std::cout, std::cerr);
  std::filesystem::path dir;
  try {
    dir = instanceDir();
  } catch (const std::exception& e) {
    std::cerr << "Quillory could not start: " << e.what() << '\n';
    return cli::kFailed;
  }
  CommandCaller caller(dir);
  const int status = cli::run(
      command, [&caller](const std::string& n, const std::string& r) { return caller(n, r); },
      terminal, std::cout, std::cerr);
  if (!caller.finish()) {
    std::cout.flush();
    std::_Exit(status);
  }
  caller.leaveKeeper();
  return status;
}

namespace {

// The window's life, as the stores' owner holding lock.
int runWindow(std::unique_ptr<InstanceLock> lock) {
  // Before the window exists nothing is guarded by design; a store that cannot be opened
  // still gets one line rather than an abort.
  std::unique_ptr<Kept> kept;
  keepOutOfHome(*lock);

  // The window before the stores: a start that cannot open one makes no data folder. The
  // lock's folder goes with the lock, so such a start leaves nothing at all.
  std::unique_ptr<Window> window;
  try {
    window = std::make_unique<Window>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not open its window: %s\n", e.what());
    return 1;
  }
  try {
    kept = std::make_unique<Kept>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not start: %s\n", e.what());
    return 1;
  }
  window->setTitle("Quillory");
  window->setSize(440, 680, SizeHint::none);
  window->setSize(360, 560, SizeHint::minimum);

  Frame frame(*window, kept->bindingMutex);
  TickerFlags flags;
  Served served(kept->bindingMutex);
#ifdef QY_HAVE_CONNECTION_BINDINGS
  // While the window is open it keeps a running tunnel current: a new key at the day's
  // change, a new place when the old one ends, and a dead tunnel renewed.
  Keeper keeper(kept->engine, kept->tunnel);
  Keeper* const tunnelKeeper = &keeper;
#else
  Keeper* const tunnelKeeper = nullptr;
#endif
  // A call that changes the tunnel or the stores is seen through once begun, also when the
  // window closes meanwhile; one that only reads goes with the window.
  std::atomic<int> changing{0};
  const auto seenThrough = [&changing](Body body) -> Body {
    return [&changing, body = std::move(body)](const std::string& request) {
      struct Counted {
        std::atomic<int>& n;
        explicit Counted(std::atomic<int>& c) : n(c) { ++n; }
        ~Counted() { --n; }
      } counted(changing);
      return body(request);
    };
  };
  for (auto& [name, body] : lockedBodies(*kept, flags.pageListening, tunnelKeeper)) {
    const bool reads = name == "qy_state" || name == "qy_exits" || name == "qy_check" || name == "qy_companion_state";
    Body bound = reads ? body : seenThrough(body);
    frame.bindThreaded(name, bound);
    served.add(name, bound);
  }
  frame.bindUnlocked("qy_ask", askBody());
  served.add("qy_ask", askBody(), false);
  frame.bindSync("qy_settle", [w = window.get()](const std::string&) {
    w->settle();
    return nlohmann::json(nullptr);
  });

  // Where the window cannot come forward by itself (Wayland), due reminders also go out as
  // desktop notifications; picking one brings the window forward.
  std::unique_ptr<Notifier> notifier;
  if (waylandDisplay()) {
    notifier = std::make_unique<Notifier>(
        [w = window.get()](const std::string& token) { w->bringForward(token); });
  }
  Ticker ticker(
      flags, kept->bindingMutex,
      [desk = &kept->desk, n = notifier.get()](std::int64_t now) {
        std::vector<std::string> texts = desk->due(now);
        if (n) {
          n->post(texts);  // never waits
        }
        return texts;
      },
      *window);
#ifdef QY_HAVE_CONNECTION_BINDINGS
  ticker.alsoEachPass([&keeper, w = window.get()] {
    const bool wasDead = keeper.dead();
    keeper.pass();
    // The page is told at once: the renewal at the next look holds the lock, and with it
    // the page's refresh, until it is done.
    if (keeper.dead() && !wasDead) {
      w->dispatch([w] { w->eval("window.qyTunnelDead()"); });
    }
  });
#endif
  ticker.start();

#ifdef QY_HAVE_CONNECTION_BINDINGS
  const NamedBody open = openBinding({kept->engine, kept->tunnel, kept->companionStore});
  frame.bindSync(open.name, open.body);
#endif

  // Later starts: a raise brings this window forward, a command's call runs here.
  Forward forward;
  forward.window = window.get();
  std::unique_ptr<InstanceServer> server =
      serve(*lock, {[&forward](const std::string& token) { forward(token); },
                    [&served](const std::string& name, const std::string& request) {
                      return served.call(name, request);
                    }});

  // A logout (SIGHUP) or SIGTERM closes the window and ends the program, work or not.
  struct Ending {
    Window* window;
    bool asked = false;
  } ending{window.get()};
  auto end = [](gpointer data) -> gboolean {
    auto& e = *static_cast<Ending*>(data);
    e.asked = true;
    e.window->close();
    return G_SOURCE_CONTINUE;
  };
  const guint onTerm = g_unix_signal_add(SIGTERM, end, &ending);
  const guint onHup = g_unix_signal_add(SIGHUP, end, &ending);

  window->setHtml(page());
  window->run();
  g_source_remove(onTerm);
  g_source_remove(onHup);

  ticker.stop();
  notifier.reset();
  if (server) server->stop(milliseconds(0));
  forward.close();
  frame.close();
  window.reset();
  // A change still running (a connect clicked just before closing) ends first, the window
  // already gone: cut short, it would leave a tunnel up that nobody keeps.
  const auto deadline = steady_clock::now() + kCallTime;
  while (changing > 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
  const std::size_t stillRunning = frame.running() + (server ? server->stop(milliseconds(0)) : 0);
  if (stillRunning > 0) {
    // A worker still uses the stores, the engine or the lock: they stay alive, and the
    // process ends here, before exit handlers could tear down what the worker stands on.
    (void)kept.release();
    (void)server.release();
    lock->empty();  // the folder stays, held, until the process has ended
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // A tunnel on or a reminder to come outlives the window: the keeper takes them on. (Not
  // after a close while a call still ran, above: what is left cannot be read then without
  // waiting on that call's lock.)
  if (!ending.asked && workLeft(*kept)) {
    const std::string keeperProgram = siblingProgram("quillory-keeper");
    const std::string self = selfPath();
    if (!keeperProgram.empty() && !self.empty()) {
      kept.reset();
      startAgain(*lock, keeperProgram, {"--window-program", self});
    }
  }
  return 0;
}

}  // namespace

int runApp() {
  // One owner of the stores per user: a later start only asks the first to come forward.
  std::unique_ptr<InstanceLock> lock;
  try {
    lock = lockOrRaise(instanceDir());
    if (!lock) return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not start: %s\n", e.what());
    return 1;
  }
  return runWindow(std::move(lock));
}

bool isOwnerStart(const char* word) {
  const std::string_view w = word;
  return w == "--keep" || w == "--window";
}

int runOwnerStart(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words[0] == "--keep") {
    if (words.size() != 1) {
      std::fprintf(stderr, "quillory: --keep takes nothing more\n");
      return cli::kUsage;
    }
    // The keeper is a program of its own, without the window's libraries.
    const std::string keeper = siblingProgram("quillory-keeper");
    const std::string self = selfPath();
    if (keeper.empty() || self.empty()) {
      std::fprintf(stderr, "Quillory could not start: its keeper program is missing\n");
      return 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::execl(keeper.c_str(), "quillory-keeper", "--window-program", self.c_str(), nullptr);
    std::fprintf(stderr, "Quillory could not start: %s\n", std::strerror(errno));
    return 1;
  }
  std::unique_ptr<InstanceLock> lock;
  try {
    lock = handedOver(words, 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not start: %s\n", e.what());
    return 1;
  }
  return lock ? runWindow(std::move(lock)) : runApp();
}

}  // namespace qy::ui
