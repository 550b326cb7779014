// One instance per user: a lock the system drops when its holder ends, and a channel
// only this user can open, over which later starts ask the holder to raise its window or
// to carry out a page call for them.
//
// The lock is held on a 0700 folder of this user's; the channel is a Unix stream socket
// "instance.sock" (0600) in it. Each line a client sends is one JSON object; each gets one
// compact JSON line back:
//   {"op":"raise","token":T}                 -> {"ok":true}, or {"ok":false,"window":false}
//                                               from an owner without a window
//   {"op":"call","name":N,"request":R}       -> exactly the reply the page gets for N(R)
//   anything else                            -> {"error":...,"ok":false}
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qy::ui {

// $XDG_RUNTIME_DIR/quillory when XDG_RUNTIME_DIR is an absolute path to a folder of this
// user; when it is unset, /run/user/UID/quillory if the login manager made that folder
// for this user; otherwise /tmp/quillory-UID, or, when another user took that name first,
// /tmp/quillory-UID.XXXXXX (a random end), the same for every start while one is there.
// Never in the data folder, which walking away leaves empty, nor anywhere in the home.
// Makes nothing but that stand-in; raises when /tmp is not sticky.
std::filesystem::path instanceDir();

// Held for the life of the process that owns the stores: a lock on the folder itself,
// which exists only while it is held.
class InstanceLock {
public:
  // Makes the folder (0700) and locks it. Null when another process holds the lock.
  // Raises when the name is not a folder of this user's own (a link, another's).
  static std::unique_ptr<InstanceLock> tryTake(const std::filesystem::path& dir);
  // Removes what is in the folder, then the folder.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Removes what is in the folder, keeping the folder and the lock: for a process that
  // must end without letting go while a thread of it still stands on the stores.
  void empty() const;

  // For an exec of this program that goes on owning: the descriptor is left open across
  // the exec and given back; this object then lets nothing go. Nobody can take the lock
  // meanwhile, since it is never released.
  int keepAcrossExec();
  // Undoes that when no exec came of it.
  void keepHere();
  // The lock a process handed over through exec as descriptor fd: checked to be the
  // locked folder dir of this user's, else raises.
  static std::unique_ptr<InstanceLock> adopt(const std::filesystem::path& dir, int fd);

private:
  InstanceLock(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  std::filesystem::path dir_;
  int fd_;
  bool handedOver_ = false;
};

// Without XDG_RUNTIME_DIR, GLib and WebKit keep their runtime files (the sandbox's notes)
// in ~/.cache: points it at the login manager's folder of this user, or else at the
// lock's folder, which goes with the lock. Before any thread starts; children inherit it.
void useRuntimeFolder(const InstanceLock& lock);

// What an owner does for a message. raise is empty in a process without a window; call
// answers nothing (nullopt) for a name it does not serve.
struct OwnerSide {
  std::function<void(const std::string& token)> raise;
  std::function<std::optional<nlohmann::json>(const std::string& name,
                                               const std::string& request)>
      call;
};

// The reply to one message. Never raises.
nlohmann::json answer(const nlohmann::json& message, const OwnerSide& owner);

struct ChannelLimits {
  std::size_t maxLine = 64 * 1024;                      // bytes of one message, newline excluded
  std::chrono::milliseconds lineTime{5000};             // for one line to arrive or be sent
  std::size_t maxClients = 8;                           // connections served at once
};

// Serves the socket on threads of its own while the lock is held. Every peer's user id
// is checked; a line too long, too slow or not a request cannot stall the owner.
class InstanceServer {
public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& message)>;

  // Replaces a socket left behind by an owner that died. Raises when it cannot listen.
  InstanceServer(const InstanceLock& lock, Handler handler, ChannelLimits limits = {});
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Takes no more connections, removes the socket, ends idle connections and waits up to
  // `wait` for messages being handled. Gives how many still are: their handler may still
  // run later, so what it refers to must then outlive the process.
  std::size_t stop(std::chrono::milliseconds wait);

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

// A client's exchange with the owner.
struct Exchange {
  enum class Kind {
    answered,  // reply holds the owner's answer
    absent,    // nobody listens (no socket, or one an ended owner left): nothing was sent
    broken,    // connected, but no answer came (ended, refused or timed out)
  } kind = Kind::absent;
  nlohmann::json reply;
};

// Sends one message to the owner in dir and waits up to `timeout` for its answer.
Exchange askOwner(const std::filesystem::path& dir, const nlohmann::json& message,
                  std::chrono::milliseconds timeout);

// The socket's path in dir.
std::filesystem::path socketPath(const std::filesystem::path& dir);

}  // namespace qy::ui
