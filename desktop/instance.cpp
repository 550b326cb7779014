#include "desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "storage/private_file.h"

namespace qy::ui {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A folder of this user's for runtime files, or nothing.
bool usersFolder(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid();
}

std::string sessionFolder() { return "/run/user/" + std::to_string(::getuid()); }

// XDG_RUNTIME_DIR; without it (a cron job, a shell without a login session) the folder
// the login manager makes for this user, so such a start finds the window of the session.
std::optional<std::filesystem::path> runtimeDir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value != nullptr && value[0] != '\0') {
    if (usersFolder(value)) return std::filesystem::path(value);
    return std::nullopt;
  }
  const std::string session = sessionFolder();
  if (usersFolder(session.c_str())) return std::filesystem::path(session);
  return std::nullopt;
}

std::filesystem::path tmpFolder() { return "/tmp/quillory-" + std::to_string(::getuid()); }

// The folders that stand in for tmpFolder() when another user took its name first: the
// name, a dot and mkdtemp's random end.
bool standIn(const std::filesystem::path& dir) {
  return dir.parent_path() == "/tmp" && dir.filename().string().starts_with(tmpFolder().filename().string() + ".");
}

// The stand-in every start of this user's settles on: the one a holder has locked, else
// the oldest; nothing when there is none. Only this user can make a folder of theirs, so
// no one else's can be found.
std::optional<std::filesystem::path> standInFound() {
  std::optional<std::filesystem::path> found;
  struct timespec made {};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::filesystem::path dir = entry.path();
    struct stat st {};
    if (!standIn(dir) || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0777) != 0700) {
      continue;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    if (held) return dir;
    const timespec& at = st.st_ctim;
    if (!found || at.tv_sec < made.tv_sec ||
        (at.tv_sec == made.tv_sec && (at.tv_nsec < made.tv_nsec || (at.tv_nsec == made.tv_nsec && dir < *found)))) {
      found = dir;
      made = at;
    }
  }
  return found;
}

// Without a runtime folder: a folder of this user's in /tmp. Its sticky bit keeps others
// from renaming or removing what we made there, so a name found to be ours stays ours.
// Another user may take the fixed name first; then a folder with a random end, which only
// this user can make, stands in, and every later start finds it (standInFound).
std::filesystem::path sharedTmpFolder() {
  struct stat st {};
  if (::lstat("/tmp", &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::getuid()) ||
      ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
    throw std::runtime_error("there is no runtime folder, and /tmp lets others replace what is in it");
  }
  const std::filesystem::path fixed = tmpFolder();
  if (::lstat(fixed.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::getuid())) return fixed;
  // A folder's time is the kernel's coarse clock (a few ms), so two made together can carry
  // the same time, and the older then loses to a name: a start looks again once the clock
  // has moved on, when every folder made since is strictly newer than what it saw.
  const auto settled = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return standInFound();
  };
  if (standInFound()) {
    if (auto found = settled()) return *found;
  }
  std::string made = fixed.string() + ".XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    throw std::runtime_error("could not make a folder in /tmp: " + std::string(std::strerror(errno)));
  }
  // Two starts at once each made one: both settle on the same, and the other goes.
  const std::optional<std::filesystem::path> chosen = settled();
  if (chosen && *chosen != made) ::rmdir(made.c_str());
  return chosen.value_or(made);
}

// Opens a folder of this user's, made if need be, that nobody else can enter or replace:
// not a link, owned by this user, mode 0700. -1 when it went between the making and the
// opening; raises when the name is someone else's.
int openPrivateFolder(const std::filesystem::path& dir, struct stat& st) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("could not make " + dir.string() + ": " + std::strerror(errno));
  }
  // Close-on-exec: a browser or a tunnel tool started from here must not inherit the lock.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    throw std::runtime_error(dir.string() + " is not a folder of this user's own");
  }
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    throw std::runtime_error(dir.string() + " is not a folder of this user's own");
  }
  return fd;
}

// A socket address for a path; a path too long for sun_path is reached through an open
// descriptor of its folder.
struct Address {
  sockaddr_un un{};
  int dirFd = -1;

  explicit Address(const std::filesystem::path& path) {
    un.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof un.sun_path) {
      dirFd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      text = "/proc/self/fd/" + std::to_string(dirFd) + "/" + path.filename().string();
    }
    if (text.size() < sizeof un.sun_path) std::memcpy(un.sun_path, text.c_str(), text.size() + 1);
  }
  ~Address() {
    if (dirFd >= 0) ::close(dirFd);
  }
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&un); }
  socklen_t size() const { return sizeof un; }
};

// Milliseconds left until deadline, at least 0, for poll.
int left(Clock::time_point deadline) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(ms > 60'000 ? 60'000 : ms);
}

bool sendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Zeroes every text in a message: a sign-in's request holds the account key.
void wipeTexts(json& value) {
  if (value.is_string()) {
    keys::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (json& item : value) wipeTexts(item);
  }
}

enum class Got { line, closed, tooLong, timedOut, stopped };

// Reads up to the next newline into line (the newline dropped), keeping what follows it
// in pending. A line must be whole within lineTime of the start of the wait. A wake of
// -1 is none (poll skips it).
Got readLine(int fd, int wake, std::string& pending, std::string& line,
             const ChannelLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.lineTime;
  for (;;) {
    const std::size_t end = pending.find('\n');
    if (end != std::string::npos) {
      if (end > limits.maxLine) return Got::tooLong;
      line.assign(pending, 0, end);
      keys::wipe(pending.data(), end + 1);
      pending.erase(0, end + 1);
      return Got::line;
    }
    if (pending.size() > limits.maxLine) return Got::tooLong;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return Got::stopped;
    if (ready == 0) return Got::timedOut;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Got::closed;
    pending.append(chunk, static_cast<std::size_t>(n));
    keys::wipe(chunk, sizeof chunk);
  }
}

json failure(const char* what) { return {{"ok", false}, {"error", what}}; }

// Whether the other end of a connected socket runs as this user.
bool sameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

std::filesystem::path instanceDir() {
  // A window without a runtime folder hands its own folder down as one (useRuntimeFolder):
  // what it starts must still find it.
  const auto runtime = runtimeDir();
  if (runtime && standIn(*runtime)) return *runtime;
  if (runtime && *runtime != tmpFolder()) return *runtime / "quillory";
  return sharedTmpFolder();
}

void useRuntimeFolder(const InstanceLock& lock) {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value != nullptr && value[0] != '\0') return;
  const std::string session = sessionFolder();
  ::setenv("XDG_RUNTIME_DIR", usersFolder(session.c_str()) ? session.c_str() : lock.dir().c_str(), 1);
}

std::filesystem::path socketPath(const std::filesystem::path& dir) {
  return dir / "instance.sock";
}

std::unique_ptr<InstanceLock> InstanceLock::tryTake(const std::filesystem::path& dir) {
  // The lock is the folder itself, so it needs no file. A holder that lets go removes the
  // folder first: one opened just before that is no longer at the name and is let go of,
  // and the name tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat st {};
    const int fd = openPrivateFolder(dir, st);
    if (fd < 0) continue;
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return nullptr;
      throw std::runtime_error("could not lock " + dir.string());
    }
    struct stat now {};
    if (::lstat(dir.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      return std::unique_ptr<InstanceLock>(new InstanceLock(dir, fd));
    }
    ::close(fd);
  }
  throw std::runtime_error("could not lock " + dir.string());
}

void InstanceLock::empty() const {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    std::filesystem::remove_all(entry.path(), error);
  }
}

int InstanceLock::keepAcrossExec() {
  const int flags = ::fcntl(fd_, F_GETFD);
  if (flags < 0 || ::fcntl(fd_, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
    throw std::runtime_error("could not keep the lock across a new start");
  }
  handedOver_ = true;
  return fd_;
}

void InstanceLock::keepHere() {
  const int flags = ::fcntl(fd_, F_GETFD);
  if (flags >= 0) ::fcntl(fd_, F_SETFD, flags | FD_CLOEXEC);
  handedOver_ = false;
}

std::unique_ptr<InstanceLock> InstanceLock::adopt(const std::filesystem::path& dir, int fd) {
  struct stat held {};
  struct stat named {};
  const int flags = ::fcntl(fd, F_GETFD);
  // Locking again through the same open folder succeeds only for its holder.
  const bool ours = flags >= 0 && ::fstat(fd, &held) == 0 && S_ISDIR(held.st_mode) &&
                    held.st_uid == ::geteuid() && ::lstat(dir.c_str(), &named) == 0 &&
                    named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                    ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!ours) throw std::runtime_error("the handed-over lock is not this user's instance lock");
  ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return std::unique_ptr<InstanceLock>(new InstanceLock(dir, fd));
}

InstanceLock::~InstanceLock() {
  if (handedOver_) return;  // the new image owns the folder now
  // Gone while still held, so that nobody takes a folder on its way out.
  empty();
  ::rmdir(dir_.c_str());
  ::close(fd_);
}

json answer(const json& message, const OwnerSide& owner) {
  try {
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
      return failure("not a request");
    }
    const std::string& op = message["op"].get_ref<const std::string&>();
    if (op == "raise") {
      if (!owner.raise) return {{"ok", false}, {"window", false}};
      const auto token = message.find("token");
      owner.raise(token != message.end() && token->is_string() ? token->get<std::string>() : "");
      return {{"ok", true}};
    }
    if (op == "call") {
      const auto name = message.find("name");
      const auto request = message.find("request");
      if (name == message.end() || !name->is_string() || request == message.end() ||
          !request->is_string() || !owner.call) {
        return failure("not a request");
      }
      std::optional<json> reply = owner.call(name->get_ref<const std::string&>(),
                                             request->get_ref<const std::string&>());
      if (!reply) return failure("no such call");
      return std::move(*reply);
    }
    return failure("no such operation");
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

// What the server shares with its connection threads, so it outlives the server object
// when a message is still being handled.
struct InstanceServer::Shared {
  Handler handler;
  ChannelLimits limits;
  std::filesystem::path socket;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // readable once the server stops
  std::thread acceptor;

  std::mutex m;
  std::condition_variable changed;
  std::size_t clients = 0;
  bool stopped = false;

  ~Shared() {
    for (int fd : {listenFd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void serve(int fd) {
    std::string pending;
    std::string line;
    for (;;) {
      const Got got = readLine(fd, wake[0], pending, line, limits);
      if (got == Got::tooLong) {
        (void)sendAll(fd, nlohmann::json(failure("too long")).dump() + "\n");
        break;
      }
      if (got != Got::line) break;
      json message = json::parse(line, nullptr, false);
      keys::wipe(line);
      json reply = message.is_discarded() ? failure("not a request") : handler(message);
      wipeTexts(message);
      if (!sendAll(fd, reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) break;
    }
    keys::wipe(pending);
    ::close(fd);
    std::lock_guard guard(m);
    --clients;
    changed.notify_all();
  }

  static void acceptLoop(std::shared_ptr<Shared> self) {
    for (;;) {
      pollfd fds[2] = {{self->listenFd, POLLIN, 0}, {self->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(self->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Sends must not wait for a client that stopped reading.
      const timeval sendTime{static_cast<time_t>(self->limits.lineTime.count() / 1000),
                             static_cast<suseconds_t>(self->limits.lineTime.count() % 1000 * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTime, sizeof sendTime);
      {
        std::lock_guard guard(self->m);
        if (!sameUser(fd) || self->clients >= self->limits.maxClients || self->stopped) {
          ::close(fd);
          continue;
        }
        ++self->clients;
      }
      try {
        std::thread([self, fd] { self->serve(fd); }).detach();
      } catch (const std::system_error&) {
        ::close(fd);
        std::lock_guard guard(self->m);
        --self->clients;
      }
    }
  }
};

InstanceServer::InstanceServer(const InstanceLock& lock, Handler handler, ChannelLimits limits)
    : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.handler = std::move(handler);
  s.limits = limits;
  s.socket = socketPath(lock.dir());
  if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("could not make a pipe");
  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) throw std::runtime_error("could not make a socket");
  // Only the lock's holder gets here, so whatever is at the name was left by an owner that
  // ended.
  ::unlink(s.socket.c_str());
  const Address address(s.socket);
  // 0600 before anyone can connect: the folder is 0700 too.
  if (::bind(s.listenFd, address.get(), address.size()) != 0 ||
      ::chmod(s.socket.c_str(), 0600) != 0 || ::listen(s.listenFd, 16) != 0) {
    ::unlink(s.socket.c_str());
    throw std::runtime_error("could not listen on " + s.socket.string());
  }
  s.acceptor = std::thread(Shared::acceptLoop, shared_);
}

InstanceServer::~InstanceServer() { stop(std::chrono::milliseconds(0)); }

std::size_t InstanceServer::stop(std::chrono::milliseconds wait) {
  Shared& s = *shared_;
  {
    std::lock_guard guard(s.m);
    if (!s.stopped) {
      s.stopped = true;
      ::unlink(s.socket.c_str());
      const char byte = 0;
      (void)!::write(s.wake[1], &byte, 1);
    }
  }
  if (s.acceptor.joinable()) s.acceptor.join();
  std::unique_lock guard(s.m);
  s.changed.wait_for(guard, wait, [&s] { return s.clients == 0; });
  return s.clients;
}

Exchange askOwner(const std::filesystem::path& dir, const json& message,
                  std::chrono::milliseconds timeout) {
  Exchange result;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  const timeval sendTime{static_cast<time_t>(timeout.count() / 1000),
                         static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTime, sizeof sendTime);
  {
    const Address address(socketPath(dir));
    int rc;
    do {
      rc = ::connect(fd, address.get(), address.size());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return result;
    }
  }
  result.kind = Exchange::Kind::broken;
  // Only an owner of this user hears what we send (a sign-in's call holds the key).
  if (!sameUser(fd)) {
    ::close(fd);
    return result;
  }
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const bool sent = sendAll(fd, line);
  keys::wipe(line);
  if (sent) {
    ChannelLimits limits;
    limits.lineTime = timeout;
    limits.maxLine = 16 * 1024 * 1024;  // a reply is the owner's, and may be a long list
    std::string pending;
    std::string reply;
    if (readLine(fd, -1, pending, reply, limits) == Got::line) {
      json parsed = json::parse(reply, nullptr, false);
      if (!parsed.is_discarded()) {
        result.kind = Exchange::Kind::answered;
        result.reply = std::move(parsed);
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace qy::ui
