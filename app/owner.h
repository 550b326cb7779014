// What every owner of the stores shares, with its window or without: the long-lived
// objects, the page calls served over the instance channel, and the hand-over of the
// ownership from one program image to the next.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "app/replies.h"
#include "companion/companion.h"
#include "desktop/instance.h"
#include "storage/bead.h"
#include "tunnel/tunnel.h"
#ifdef QY_HAVE_CONNECTION_BINDINGS
#include "engine/engine.h"
#include "engine/keeper.h"
#endif

namespace qy {
class Keeper;
}

namespace qy::ui {

// The service this program was built for.
const std::string& apiBase();

// How long a served command run may take.
inline constexpr auto kCallTime = std::chrono::minutes(5);

// The long-lived objects of the bindings, created in this order and destroyed in the
// reverse one; the process-wide tunnel is only referred to.
struct Kept {
  Bead mainStore;
  Tunnel& tunnel = systemTunnel();
#ifdef QY_HAVE_CONNECTION_BINDINGS
  Engine engine{mainStore, tunnel, apiBase()};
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

  std::optional<nlohmann::json> call(const std::string& name, const std::string& request) const;

private:
  std::mutex& lock_;
  std::map<std::string, std::pair<Body, bool>> calls_;
};

// The threaded bodies, in the order the page's bindings are registered. The keeper of
// the running tunnel comes in as keeper (a command run has none); background when it
// runs without a window.
std::vector<std::pair<std::string, Body>> lockedBodies(Kept& kept, std::atomic<bool>& pageListening,
                                                        Keeper* keeper = nullptr,
                                                        bool background = false);
Body askBody();

// The channel for the life of an owner; an owner that cannot listen works on without it.
std::unique_ptr<InstanceServer> serve(const InstanceLock& lock, OwnerSide side);

// What keeps the program running with its window closed: a tunnel up that this user's
// program brought up, or a reminder still to be given.
bool workLeft(Kept& kept);

// Another program image in this same process, the lock held throughout: the window's
// owner becomes the keeper without a window, or the other way round; what the old image
// loaded (the toolkit, the web view) goes with it. A later start waits out the moment
// without a channel (it retries for some seconds) and finds the lock held all along.
// Runs `program args... --lock-fd N`.
[[noreturn]] void startAgain(InstanceLock& lock, const std::string& program,
                             std::vector<std::string> args);

// The same in a new process of its own (a new session, no terminal, its output to
// /dev/null): for a command run that owned the stores and leaves work behind, so that the
// keeper goes on after the command has ended. The lock passes to it without a moment
// unheld. Gives whether the keeper was started; on failure the lock stays this process's.
bool keepInBackground(InstanceLock& lock);

// The lock handed over by such a start: "--lock-fd N" at words[at]; null when absent.
// Raises when it is not this user's held instance lock.
std::unique_ptr<InstanceLock> handedOver(const std::vector<std::string>& words, std::size_t at);

// This program's own file, and a program beside it: in the build tree NAME in the same
// folder, installed /usr/lib/quillory/NAME for /usr/bin/quillory and /usr/bin/NAME for a
// program in /usr/lib/quillory. Empty when there is none.
std::string selfPath();
std::string siblingProgram(const std::string& name);

}  // namespace qy::ui
