// Start-up in the order the bindings need, the event loop, and shutdown in reverse.
#include "app/app.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <sys/wait.h>
#include <glib.h>
#include <unistd.h>

#include "app/assemble.h"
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

#ifndef QY_API_BASE
#error "QY_API_BASE must name the service's API base URL"
#endif

namespace qy {
class Keeper;
}

namespace qy::ui {
namespace {

const std::string kApiBase = QY_API_BASE;

// The long-lived objects of the bindings, created in this order and destroyed in the
// reverse one; the process-wide tunnel is only referred to.
struct Kept {
  Bead mainStore;
  Tunnel& tunnel = systemTunnel();
#ifdef QY_HAVE_CONNECTION_BINDINGS
  Engine engine{mainStore, tunnel, kApiBase};
#endif
  Bead companionStore{Bead::dataDir() / "companion"};
  companion::Desk desk{companionStore};
  std::mutex bindingMutex;
};

// The page calls this process carries out for later starts over the channel: the
// threaded bodies under the binding lock, qy_ask without it, as the frame runs them.
class Served {
public:
  explicit Served(std::mutex& bindingMutex) : lock_(bindingMutex) {}

  void add(const std::string& name, Body body, bool locked = true) {
    calls_[name] = {std::move(body), locked};
  }

  std::optional<nlohmann::json> call(const std::string& name, const std::string& request) const {
    const auto found = calls_.find(name);
    if (found == calls_.end()) return std::nullopt;
    const auto& [body, locked] = found->second;
    if (locked) {
      std::lock_guard guard(lock_);
      return guarded(body, request);
    }
    try {
      return body(request);
    } catch (const std::exception&) {
      return nlohmann::json{{"ok", false}};
    }
  }

private:
  std::mutex& lock_;
  std::map<std::string, std::pair<Body, bool>> calls_;
};

// The threaded bodies, in the order the page's bindings are registered.
// The window's keeper of the running tunnel comes in as keeper; a command run has none.
std::vector<std::pair<std::string, Body>> lockedBodies(Kept& kept,
                                                        std::atomic<bool>& pageListening,
                                                        Keeper* keeper = nullptr,
                                                        bool background = false) {
  std::vector<std::pair<std::string, Body>> bodies;
#ifdef QY_HAVE_CONNECTION_BINDINGS
  Connection connection{kept.engine, kept.tunnel, kept.companionStore};
  connection.keeper = keeper;
  connection.background = background;
  for (auto& named : connectionBindings(connection)) bodies.emplace_back(named.name, named.body);
#else
  (void)keeper;
  (void)background;
#endif
  const Companion companion{kept.desk, kept.tunnel, pageListening};
  for (auto& named : companionBindings(companion)) bodies.push_back(std::move(named));
  return bodies;
}

Body askBody() {
  return [](const std::string& request) { return ask(kApiBase, http::call, request); };
}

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
constexpr auto kCallTime = std::chrono::minutes(5);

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

// The channel for the life of an owner; an owner that cannot listen works on without it.
std::unique_ptr<InstanceServer> serve(const InstanceLock& lock, OwnerSide side) {
  try {
    return std::make_unique<InstanceServer>(
        lock, [side = std::move(side)](const nlohmann::json& m) { return answer(m, side); });
  } catch (const std::exception&) {
    return nullptr;
  }
}

// What keeps the program running with its window closed: a tunnel up, or a reminder still
// to be given.
bool workLeft(Kept& kept) {
  std::lock_guard guard(kept.bindingMutex);
  try {
    return kept.tunnel.traffic().has_value() || kept.desk.reminders() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// This program started again in the same process, the lock held throughout: the window's
// owner becomes the keeper without a window, or the other way round. The toolkit and the
// web view's memory go with the old image. A later start waits out the moment without a
// channel (it retries for some seconds), and finds the lock held all along.
[[noreturn]] void startAgain(InstanceLock& lock, const char* as) {
  const std::string fd = std::to_string(lock.keepAcrossExec());
  std::fflush(nullptr);
  char* const argv[] = {const_cast<char*>("quillory"), const_cast<char*>(as),
                        const_cast<char*>("--lock-fd"), const_cast<char*>(fd.c_str()), nullptr};
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "Quillory could not start again: %s\n", std::strerror(errno));
  std::_Exit(1);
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
  for (auto& [name, body] : lockedBodies(*kept, flags.pageListening, tunnelKeeper)) {
    frame.bindThreaded(name, body);
    served.add(name, body);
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
  const std::size_t servedRunning = server ? server->stop(milliseconds(0)) : 0;
  forward.close();
  const std::size_t stillRunning = frame.close() + servedRunning;
  window.reset();
  if (stillRunning > 0) {
    // A worker still uses the stores, the engine or the lock: they stay alive, and the
    // process ends here, before exit handlers could tear down what the worker stands on.
    (void)kept.release();
    (void)server.release();
    lock->empty();  // the folder stays, held, until the process has ended
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // A tunnel on or a reminder to come outlives the window: the keeper takes them on.
  if (!ending.asked && workLeft(*kept)) {
    kept.reset();
    startAgain(*lock, "--keep");
  }
  return 0;
}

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
// window, or a notification picked, hands the ownership back to a window.
int runKeeper(std::unique_ptr<InstanceLock> lock) {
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
    b.notifier.post(said);
    if (!workLeft(b.kept)) g_main_loop_quit(b.loop);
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
    std::fflush(nullptr);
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
    startAgain(*lock, "--window");
  }
  return 0;
}

// The lock handed over by an exec: "--lock-fd N" after the first word.
std::unique_ptr<InstanceLock> handedOver(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[2]) != "--lock-fd") return nullptr;
  int fd = -1;
  const std::string_view n = argv[3];
  const auto parsed = std::from_chars(n.data(), n.data() + n.size(), fd);
  if (parsed.ec != std::errc() || parsed.ptr != n.data() + n.size() || fd < 3) return nullptr;
  return InstanceLock::adopt(instanceDir(), fd);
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
  const std::string_view as = argv[1];
  std::unique_ptr<InstanceLock> lock;
  try {
    lock = handedOver(argc, argv);
    if (!lock && argc != 2) {
      std::fprintf(stderr, "quillory: %s takes nothing more\n", argv[1]);
      return cli::kUsage;
    }
    if (!lock && as == "--window") return runApp();
    if (!lock) {
      // The login's start: nothing to keep without a data folder, and then nothing is made.
      if (!std::filesystem::exists(Bead::dataPath())) return 0;
      lock = InstanceLock::tryTake(instanceDir());
      if (!lock) return 0;  // a window or a keeper already owns the stores
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not start: %s\n", e.what());
    return 1;
  }
  return as == "--window" ? runWindow(std::move(lock)) : runKeeper(std::move(lock));
}

}  // namespace qy::ui
