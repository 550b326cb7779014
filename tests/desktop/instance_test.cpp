// The one-instance lock and channel, with real processes and a real socket.
#include "desktop/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qy::ui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Folder {
public:
  Folder() {
    char name[] = "/tmp/qy-instance-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// A child that takes the lock, says so on a pipe and then waits to be killed.
pid_t lockInChild(const fs::path& dir) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = InstanceLock::tryTake(dir);
    const char byte = lock ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');
  return pid;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(InstanceLock, HeldByOneProcessAtATimeAndFreedWhenItDies) {
  Folder folder;
  const pid_t holder = lockInChild(folder.path());
  EXPECT_EQ(InstanceLock::tryTake(folder.path()), nullptr);
  EXPECT_EQ(InstanceLock::tryTake(folder.path()), nullptr);
  // A crash (no unlock, no clean-up) never blocks a later start.
  killAndReap(holder);
  auto mine = InstanceLock::tryTake(folder.path());
  ASSERT_NE(mine, nullptr);
  // The lock is the folder's own: no file in it.
  EXPECT_TRUE(fs::is_empty(folder.path()));
  // And a child of ours holding no descriptor of it cannot take it while we do.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(InstanceLock::tryTake(folder.path()) ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(InstanceLock, TheFolderIsMadePrivateAndGoesWithTheLock) {
  Folder folder;
  const fs::path dir = folder.path() / "quillory";
  {
    auto lock = InstanceLock::tryTake(dir);
    ASSERT_NE(lock, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // What was put in it (the socket, WebKit's runtime files) goes too.
    fs::create_directories(dir / ".flatpak/webkit-1-1");
    std::ofstream(dir / ".flatpak/webkit-1-1/bwrapinfo.json") << "{}";
    lock->empty();
    EXPECT_TRUE(fs::is_empty(dir));
    fs::create_directories(dir / "left");
  }
  EXPECT_FALSE(fs::exists(dir));
  // A folder of ours that others could enter is closed again before it is used.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_NE(InstanceLock::tryTake(dir), nullptr);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(InstanceLock, ANameThatIsNotAFolderOfOursIsRefused) {
  Folder folder;
  const fs::path target = folder.path() / "target";
  fs::create_directory(target);
  const fs::path link = folder.path() / "link";
  fs::create_directory_symlink(target, link);
  EXPECT_THROW(InstanceLock::tryTake(link), std::runtime_error);
  const fs::path file = folder.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_THROW(InstanceLock::tryTake(file), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(target));
  if (::getuid() == 0) {
    // One planted by another user, as in a shared /tmp.
    const fs::path other = folder.path() / "other";
    fs::create_directory(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EXPECT_THROW(InstanceLock::tryTake(other), std::runtime_error);
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "someone else's folder was changed";
  }
}

// Holders that come and go, each removing the folder as it lets go: never two at once.
TEST(InstanceLock, OneHolderWhileHoldersComeAndGo) {
  Folder folder;
  const fs::path dir = folder.path() / "quillory";
  const fs::path marker = folder.path() / "held";
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int held = 0;
      int overlaps = 0;
      const auto end = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < end) {
        auto lock = InstanceLock::tryTake(dir);
        if (!lock) continue;
        ++held;
        const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) {
          ++overlaps;
          continue;
        }
        ::close(fd);
        std::this_thread::sleep_for(200us);
        ::unlink(marker.c_str());
      }
      ::_exit(overlaps > 0 ? 2 : held > 0 ? 0 : 3);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "two holders at once";
  }
}

TEST(InstanceLock, NotInheritedByProgramsItStarts) {
  Folder folder;
  auto lock = InstanceLock::tryTake(folder.path());
  ASSERT_NE(lock, nullptr);
  // A program started from the owner (a browser, a tunnel tool) may outlive it; it must
  // not keep the lock. sleep stands in; the lock's descriptor is close-on-exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(100ms);
  lock.reset();
  EXPECT_NE(InstanceLock::tryTake(folder.path()), nullptr);
  killAndReap(pid);
}

class EnvVar {
public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The login manager's folder for this user, where there is one.
std::optional<fs::path> sessionFolder() {
  const fs::path session = "/run/user/" + std::to_string(::getuid());
  struct stat st {};
  if (::stat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return session;
  return std::nullopt;
}

TEST(InstanceDir, TheUsersRuntimeFolderElseOneOfTheirsInTmpNeverTheHome) {
  Folder folder;
  const fs::path home = folder.path() / "home";
  const fs::path runtime = folder.path() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  EnvVar h("HOME", home.c_str());
  EnvVar d("XDG_DATA_HOME", nullptr);
  const std::optional<fs::path> session = sessionFolder();
  const fs::path tmp = "/tmp/quillory-" + std::to_string(::getuid());
  // Unset, the login manager's folder for this user stands in, where there is one.
  const fs::path unset = session ? *session / "quillory" : tmp;
  struct Case {
    const char* runtime;
    fs::path want;
  } cases[] = {
      {runtime.c_str(), runtime / "quillory"},
      {nullptr, unset},
      {"", unset},
      {"relative/run", tmp},
      {(folder.path() / "none").c_str(), tmp},
  };
  for (const Case& c : cases) {
    EnvVar r("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(instanceDir(), c.want) << (c.runtime ? c.runtime : "(unset)");
  }
  {
    // What a window without a runtime folder hands down as one, to what it starts: that
    // folder, which is there while the window runs (held here for a moment when no
    // window of this user's holds it).
    auto held = InstanceLock::tryTake(tmp);
    EnvVar r("XDG_RUNTIME_DIR", tmp.c_str());
    EXPECT_EQ(instanceDir(), tmp);
  }
  // Choosing makes nothing.
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(runtime / "quillory"));
  if (::getuid() == 0) {
    // A runtime folder of another user is not ours to use.
    const fs::path other = folder.path() / "other";
    fs::create_directories(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EnvVar r("XDG_RUNTIME_DIR", other.c_str());
    EXPECT_EQ(instanceDir(), tmp);
  }
}

TEST(InstanceDir, AProcessWithoutARuntimeFolderIsGivenOne) {
  Folder folder;
  auto lock = InstanceLock::tryTake(folder.path() / "quillory");
  ASSERT_NE(lock, nullptr);
  const std::optional<fs::path> session = sessionFolder();
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, session ? session->string() : lock->dir().string()},
      {"", session ? session->string() : lock->dir().string()},
      {"/somewhere/else", "/somewhere/else"},  // the user's own choice stands
  };
  for (const auto& [given, want] : cases) {
    EnvVar r("XDG_RUNTIME_DIR", given);
    useRuntimeFolder(*lock);
    EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), want.c_str()) << (given ? given : "(unset)");
  }
}

// Without a runtime folder, another user who takes /tmp/quillory-UID first does not keep
// this user's program from starting: a folder only this user can make stands in, and every
// start finds the same one, the held one first, also when several start at once. Run as
// an account of its own in a private /tmp, where the squatter is another.
TEST(InstanceDir, ANameTakenInTmpByAnotherUserIsStoodInFor) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to be two users in a /tmp of its own";
  const uid_t user = 65533;
  if (fs::exists("/run/user/" + std::to_string(user))) GTEST_SKIP() << "that account has a session folder here";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool bed = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     ::mount("qy-tmp", "/tmp", "tmpfs", 0, "mode=1777") == 0 &&
                     ::mkdir(("/tmp/quillory-" + std::to_string(user)).c_str(), 0755) == 0 &&
                     ::chown(("/tmp/quillory-" + std::to_string(user)).c_str(), 65534, 65534) == 0 &&
                     ::setgid(user) == 0 && ::setuid(user) == 0;
    EXPECT_TRUE(bed);
    EnvVar r("XDG_RUNTIME_DIR", nullptr);
    const auto standIns = [] {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator("/tmp")) {
        if (entry.path().filename().string().starts_with("quillory-65533.")) found.push_back(entry.path());
      }
      return found;
    };
    const fs::path first = instanceDir();
    struct stat st {};
    EXPECT_EQ(first.parent_path(), "/tmp");
    EXPECT_TRUE(first.filename().string().starts_with("quillory-65533.")) << first;
    EXPECT_TRUE(::lstat(first.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user &&
                (st.st_mode & 0777) == 0700);
    EXPECT_EQ(instanceDir(), first) << "found again";
    {
      auto lock = InstanceLock::tryTake(first);
      EXPECT_NE(lock, nullptr);
      EXPECT_EQ(instanceDir(), first);
      // What the window hands down to what it starts.
      EnvVar handed("XDG_RUNTIME_DIR", first.c_str());
      EXPECT_EQ(instanceDir(), first);
    }
    EXPECT_TRUE(standIns().empty()) << "the stand-in goes with the lock";
    // Several starts at once settle on one.
    for (int round = 0; round < 10; ++round) {
      int said[2];
      EXPECT_EQ(::pipe(said), 0);
      std::vector<pid_t> starts;
      for (int i = 0; i < 3; ++i) {
        const pid_t start = ::fork();
        if (start == 0) {
          const std::string dir = instanceDir().string() + "\n";
          (void)!::write(said[1], dir.data(), dir.size());
          ::_exit(0);
        }
        starts.push_back(start);
      }
      ::close(said[1]);
      for (const pid_t start : starts) ::waitpid(start, nullptr, 0);
      std::string heard(4096, '\0');
      heard.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(said[0], heard.data(), heard.size()))));
      ::close(said[0]);
      const std::vector<fs::path> left = standIns();
      if (left.size() != 1) {
        ADD_FAILURE() << left.size() << " stand-ins after a round; heard:\n" << heard;
        break;
      }
      const std::string one = left[0].string() + "\n";
      EXPECT_EQ(heard, one + one + one);
      fs::remove(left[0]);
    }
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The owner side of a test: the lock, a server answering with `answer`, and what it saw.
struct Owner {
  Folder folder;
  std::unique_ptr<InstanceLock> lock = InstanceLock::tryTake(folder.path());
  std::atomic<int> raised{0};
  std::string lastToken;
  std::unique_ptr<InstanceServer> server;

  explicit Owner(ChannelLimits limits = {}) {
    OwnerSide side;
    side.raise = [this](const std::string& token) {
      lastToken = token;
      ++raised;
    };
    side.call = [](const std::string& name, const std::string& request) -> std::optional<json> {
      if (name == "qy_echo") return json{{"ok", true}, {"request", request}};
      if (name == "qy_slow") {
        std::this_thread::sleep_for(300ms);
        return json{{"ok", true}};
      }
      return std::nullopt;
    };
    server = std::make_unique<InstanceServer>(
        *lock, [side](const json& m) { return answer(m, side); }, limits);
  }
};

// A raw client: connects, sends text, and reads what comes back until the owner closes or
// a second passes.
std::string rawExchange(const fs::path& dir, const std::string& text, bool waitForClose = true) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath(dir).string();
  std::copy(path.begin(), path.end(), address.sun_path);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (!waitForClose && got.back() == '\n') break;
  }
  ::close(fd);
  return got;
}

TEST(InstanceChannel, RaiseAndCallRoundTrips) {
  Owner owner;
  ASSERT_NE(owner.lock, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(socketPath(owner.folder.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Exchange e = askOwner(owner.folder.path(), {{"op", "raise"}, {"token", "tok-1"}}, 2s);
  ASSERT_EQ(e.kind, Exchange::Kind::answered);
  EXPECT_EQ(e.reply, json({{"ok", true}}));
  EXPECT_EQ(owner.raised, 1);
  EXPECT_EQ(owner.lastToken, "tok-1");

  e = askOwner(owner.folder.path(), {{"op", "call"}, {"name", "qy_echo"}, {"request", "[\"é\"]"}}, 2s);
  ASSERT_EQ(e.kind, Exchange::Kind::answered);
  EXPECT_EQ(e.reply, json({{"ok", true}, {"request", "[\"é\"]"}}));

  const std::pair<json, json> table[] = {
      {{{"op", "call"}, {"name", "qy_open"}, {"request", "[]"}},
       {{"ok", false}, {"error", "no such call"}}},
      {{{"op", "call"}, {"name", "qy_echo"}, {"request", json::array()}},
       {{"ok", false}, {"error", "not a request"}}},
      {{{"op", "quit"}}, {{"ok", false}, {"error", "no such operation"}}},
      {json::array({"raise"}), {{"ok", false}, {"error", "not a request"}}},
  };
  for (const auto& [message, reply] : table) {
    e = askOwner(owner.folder.path(), message, 2s);
    ASSERT_EQ(e.kind, Exchange::Kind::answered) << message;
    EXPECT_EQ(e.reply, reply) << message;
  }
}

TEST(InstanceChannel, WithoutAWindowARaiseSaysSo) {
  EXPECT_EQ(answer({{"op", "raise"}, {"token", ""}}, OwnerSide{}),
            json({{"ok", false}, {"window", false}}));
}

TEST(InstanceChannel, NobodyListeningIsAbsentAndAStaleSocketIsReplaced) {
  Folder folder;
  EXPECT_EQ(askOwner(folder.path(), {{"op", "raise"}}, 1s).kind, Exchange::Kind::absent);
  // What an owner that crashed leaves: a socket file nobody listens on.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath(folder.path()).string();
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(askOwner(folder.path(), {{"op", "raise"}}, 1s).kind, Exchange::Kind::absent);
  auto lock = InstanceLock::tryTake(folder.path());
  ASSERT_NE(lock, nullptr);
  InstanceServer server(*lock, [](const json&) { return json{{"ok", true}}; });
  EXPECT_EQ(askOwner(folder.path(), {{"op", "raise"}}, 1s).kind, Exchange::Kind::answered);
  server.stop(1s);
  EXPECT_FALSE(fs::exists(socketPath(folder.path())));
  EXPECT_EQ(askOwner(folder.path(), {{"op", "raise"}}, 1s).kind, Exchange::Kind::absent);
}

TEST(InstanceChannel, AFolderPathTooLongForASocketAddress) {
  Folder folder;
  fs::path deep = folder.path();
  while (deep.string().size() < 150) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  auto lock = InstanceLock::tryTake(deep);
  ASSERT_NE(lock, nullptr);
  InstanceServer server(*lock, [](const json&) { return json{{"ok", true}}; });
  const Exchange e = askOwner(deep, {{"op", "raise"}}, 1s);
  EXPECT_EQ(e.kind, Exchange::Kind::answered);
}

TEST(InstanceChannel, GarbledAndOversizedLinesAreRefused) {
  ChannelLimits limits;
  limits.maxLine = 1024;
  limits.lineTime = 500ms;
  Owner owner(limits);
  // Garbled lines are answered and the connection goes on.
  EXPECT_EQ(rawExchange(owner.folder.path(), "not json\n{\"op\":\"raise\"}\n\n"),
            "{\"error\":\"not a request\",\"ok\":false}\n{\"ok\":true}\n"
            "{\"error\":\"not a request\",\"ok\":false}\n");
  // A line beyond the bound is refused and the connection closed, with or without its
  // newline.
  const std::string big(2000, 'x');
  EXPECT_EQ(rawExchange(owner.folder.path(), big + "\n{\"op\":\"raise\"}\n"),
            "{\"error\":\"too long\",\"ok\":false}\n");
  EXPECT_EQ(rawExchange(owner.folder.path(), big), "{\"error\":\"too long\",\"ok\":false}\n");
  EXPECT_EQ(owner.raised, 1);
}

TEST(InstanceChannel, StuckClientsDoNotHoldUpOthersOrTheEnd) {
  ChannelLimits limits;
  limits.lineTime = 400ms;
  limits.maxClients = 3;
  Owner owner(limits);
  // Two clients that connect and say nothing, one that never ends its line.
  std::vector<int> stuck;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath(owner.folder.path()).string();
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (i == 1) (void)::send(fd, "{\"op\":", 6, MSG_NOSIGNAL);
    stuck.push_back(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Exchange e = askOwner(owner.folder.path(), {{"op", "raise"}}, 2s);
  EXPECT_EQ(e.kind, Exchange::Kind::answered);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  // The owner drops them after the line time.
  for (int fd : stuck) {
    char c;
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  // A call under way is waited for by stop; idle connections are not.
  std::thread slow([&] {
    const Exchange s = askOwner(owner.folder.path(), {{"op", "call"}, {"name", "qy_slow"}, {"request", "[]"}}, 2s);
    EXPECT_EQ(s.kind, Exchange::Kind::answered);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(owner.server->stop(0ms), 1u);
  EXPECT_EQ(owner.server->stop(2s), 0u);
  slow.join();
}

TEST(InstanceChannel, APeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to be another user";
  Owner owner;
  // Open the way on purpose, so only the peer check stands between.
  ::chmod(owner.folder.path().c_str(), 0755);
  ::chmod(socketPath(owner.folder.path()).c_str(), 0666);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const Exchange e = askOwner(owner.folder.path(), {{"op", "raise"}, {"token", "x"}}, 2s);
    ::_exit(e.kind == Exchange::Kind::broken ? 0 : e.kind == Exchange::Kind::absent ? 3 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was not closed unanswered";
  EXPECT_EQ(owner.raised, 0);
}

}  // namespace
}  // namespace qy::ui
