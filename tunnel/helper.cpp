// The administrator helper's checks and its one job.
#include "tunnel/helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "storage/private_file.h"
#include "tunnel/switch.h"

namespace qy::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSize = 64 * 1024;  // a plan's configuration is a few hundred bytes

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool oneOf(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::string_view k : keys) {
    if (sameWord(key, k)) return true;
  }
  return false;
}

// An IP address, with a prefix length when prefix.
bool ipAddress(std::string_view token, bool prefix) {
  std::string_view length;
  const std::size_t slash = token.find('/');
  if (slash != std::string_view::npos) {
    if (!prefix) return false;
    length = token.substr(slash + 1);
    token = token.substr(0, slash);
  }
  if (token.empty() || token.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(token);
  unsigned char bytes[16];
  int most = 32;
  if (::inet_pton(AF_INET, text.c_str(), bytes) != 1) {
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    most = 128;
  }
  if (slash == std::string_view::npos) return true;
  int bits = -1;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
  return error == std::errc() && end == length.data() + length.size() && !length.empty() && length.size() <= 3 &&
         bits >= 0 && bits <= most;
}

// A list of addresses as wg-quick splits it: commas, spaces and tabs between them. Other
// space (CR, VT, FF) inside the value would reach resolv.conf, and a word that is not an
// address would become a search domain.
bool addressesOnly(std::string_view value, bool prefix) {
  value = trim(value);
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view token = value.substr(start, end - start);
    if (!token.empty() && !ipAddress(token, prefix)) return false;
    start = end + 1;
  }
  return true;
}

// A key from the user's file, safe to show.
std::string shown(std::string_view key) {
  std::string out;
  for (char c : key.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

constexpr std::array<std::string_view, 3> kInterfaceKeys{"PrivateKey", "Address", "DNS"};
constexpr std::array<std::string_view, 5> kPeerKeys{"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint",
                                                    "PersistentKeepalive"};

Reading refused(std::string why) { return {{}, std::move(why)}; }

constexpr const char* kBelowHome = ".local/share/quillory";

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

struct Opened {
  Fd fd;
  int error = 0;  // errno when fd is not open
};

// The data folder, reached from the home folder without following any link on the way:
// a link swapped into the path between a check and an open would otherwise lead root
// anywhere. The home folder itself comes from passwd, the administrator's to set.
Opened openDataDir(const fs::path& home) {
  Opened opened{Fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (opened.fd.get() < 0) return {Fd(), errno};
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, opened.fd.get(), kBelowHome, &how, sizeof how);
  if (fd >= 0) return {Fd(static_cast<int>(fd))};
  // Kernels before 5.6, and sandboxes that filter the call, take the walk below instead.
  if (errno != ENOSYS && errno != EPERM) return {Fd(), errno};
#endif
  // One folder at a time, each opened from the one before, none through a link.
  for (const fs::path& name : fs::path(kBelowHome)) {
    Fd next(::openat(opened.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return {Fd(), errno};
    opened.fd = std::move(next);
  }
  return opened;
}

// Everything the helper says, and the output of what it runs, goes to its standard error,
// which the caller reads. A reader that went away, or stopped reading for a second, is
// heard no more; the run goes on all the same.
class Voice {
public:
  void say(std::string_view text) {
    while (!gone_ && !text.empty()) {
      pollfd out{STDERR_FILENO, POLLOUT, 0};
      const int ready = ::poll(&out, 1, 1000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (out.revents & POLLOUT) == 0) {
        gone_ = true;
        break;
      }
      // A pipe with room for a page takes a page without blocking.
      const ssize_t n = ::write(STDERR_FILENO, text.data(), std::min<std::size_t>(text.size(), 4096));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        gone_ = true;
        break;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

private:
  bool gone_ = false;
};

// Runs args as root with a fixed search path and nothing else of the environment, nothing
// of the caller's on its standard input, and its output through a pipe the helper reads,
// forwarded to the caller when forward, and read to the end either way.
int runTool(const std::vector<std::string>& args, const Places& places, Voice& voice, bool forward) {
  std::string path = "PATH=" + places.wgQuick.parent_path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {path.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  const Fd reading(out[0]);
  Fd writing(out[1]);
  const Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (none.get() < 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(none.get(), STDIN_FILENO);
    ::dup2(writing.get(), STDOUT_FILENO);
    ::dup2(writing.get(), STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  writing = Fd();
  ::fcntl(reading.get(), F_SETFL, O_NONBLOCK);
  int status = 0;
  bool ended = false;
  char chunk[4096];
  for (;;) {
    pollfd in{reading.get(), POLLIN, 0};
    const int ready = ::poll(&in, 1, ended ? 0 : 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      const ssize_t n = ::read(reading.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // every writer is done
      if (forward) voice.say(std::string_view(chunk, static_cast<std::size_t>(n)));
      continue;
    }
    // Quiet: once it has ended, what it left running (a daemon) does not hold the run.
    if (ended || ready < 0) break;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    ended = done == pid || (done < 0 && errno != EINTR);
  }
  while (!ended) {
    const pid_t done = ::waitpid(pid, &status, 0);
    ended = done == pid || (done < 0 && errno != EINTR);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Root's own folder for the copy: made here, owned by root, no link, mode 0700.
bool privateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

// One run at a time, held from before the copy is written until after it is shredded:
// the copy's name is the interface's, so every run shares it.
Fd lockRuns(const fs::path& runDir) {
  Fd fd(::open((runDir / "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return Fd();
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fd();
  }
  return fd;
}

// The account that brought the running tunnel up through the helper, recorded in root's folder.
fs::path ownerFile(const Places& places) { return places.runDir / "owner"; }

std::optional<uid_t> owner(const Places& places) {
  const Fd fd(::open(ownerFile(places).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  char text[32];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n < 2 || n == sizeof text || text[n - 1] != '\n') return std::nullopt;
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(text, text + n - 1, uid);
  if (error != std::errc() || end != text + n - 1) return std::nullopt;
  return uid;
}

bool interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

}  // namespace

fs::path dataDir(const fs::path& home) { return home / kBelowHome; }

std::string textRefusal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "the tunnel's configuration is not text";
  enum class Section { none, interface, peer } section = Section::none;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Read as wg-quick reads it: a comment runs from "#" to the end of the line.
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    const std::size_t equals = line.find('=');
    const std::string_view key = trim(line.substr(0, equals));
    if (equals == std::string_view::npos) {
      if (key.empty()) continue;
      if (sameWord(key, "[Interface]")) {
        section = Section::interface;
        continue;
      }
      if (sameWord(key, "[Peer]")) {
        section = Section::peer;
        continue;
      }
    } else if (section == Section::interface && oneOf(key, kInterfaceKeys)) {
      const bool address = sameWord(key, "Address");
      if ((address || sameWord(key, "DNS")) && !addressesOnly(line.substr(equals + 1), address)) {
        return "the tunnel's configuration holds a " + shown(key) + " line that is not addresses";
      }
      continue;
    } else if (section == Section::peer && oneOf(key, kPeerKeys)) {
      continue;
    }
    return "the tunnel's configuration holds a " + shown(key) + " line, which the app does not write";
  }
  return {};
}

Reading readConfig(const fs::path& home, uid_t uid, bool absentIsBare) {
  const Opened dir = openDataDir(home);
  if (dir.fd.get() < 0 && dir.error == ENOENT) {
    if (absentIsBare) return {"[Interface]\n", {}};
    return refused("the tunnel's configuration was not found");
  }
  struct stat info {};
  if (dir.fd.get() < 0 || ::fstat(dir.fd.get(), &info) != 0) {
    return refused("the tunnel's configuration is outside the user's data folder");
  }
  if (info.st_uid != uid || (info.st_mode & 022) != 0) return refused("the data folder is not the user's own");

  const Fd file(::openat(dir.fd.get(), "quillory.conf", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT && absentIsBare) return {"[Interface]\n", {}};
    if (errno == ENOENT) return refused("the tunnel's configuration was not found");
    if (errno == ELOOP) return refused("the tunnel's configuration is a link");
    return refused("the tunnel's configuration could not be read");
  }
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return refused("the tunnel's configuration is not a plain file");
  }
  if (info.st_uid != uid) return refused("the tunnel's configuration is not the user's own");
  if ((info.st_mode & 07777) != 0600) return refused("the tunnel's configuration is not private to the user");
  if (static_cast<std::size_t>(info.st_size) > kMaxSize) return refused("the tunnel's configuration is too large");

  Reading reading;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      keys::wipe(reading.text);
      return refused("the tunnel's configuration could not be read");
    }
    if (n == 0) break;
    reading.text.append(chunk, static_cast<std::size_t>(n));
    if (reading.text.size() > kMaxSize) {
      keys::wipe(reading.text);
      return refused("the tunnel's configuration is too large");
    }
  }
  std::memset(chunk, 0, sizeof chunk);
  reading.refusal = textRefusal(reading.text);
  if (!reading.refusal.empty()) keys::wipe(reading.text);
  return reading;
}

Places Places::defaults() {
  // The distribution's tools first, as the app looks for them.
  Places places{"/usr/bin/wg-quick", "/run/quillory", "quillory"};
  if (::access("/usr/bin/wg-quick", X_OK) != 0 && ::access("/usr/local/bin/wg-quick", X_OK) == 0) {
    places.wgQuick = "/usr/local/bin/wg-quick";
  }
  return places;
}

int serve(const std::string& verb, uid_t uid, const fs::path& home, const Places& places) {
  Voice voice;
  if (verb != "up" && verb != "down" && verb != "switch") {
    voice.say("usage: quillory-tunnel up|down|switch\n");
    return 2;
  }
  // A caller that closes its end of the output must not end the run half way.
  ::signal(SIGPIPE, SIG_IGN);
  // Read before the lock: a file that is slow to read holds up its own caller only.
  Reading reading = readConfig(home, uid, verb == "down");
  if (!reading.refusal.empty()) {
    voice.say(reading.refusal + "\n");
    return 1;
  }
  const auto refuse = [&](const std::string& why) {
    keys::wipe(reading.text);
    voice.say(why + "\n");
    return 1;
  };
  const std::string handing = "the tunnel's configuration could not be handed to WireGuard";
  if (!privateFolder(places.runDir)) return refuse(handing);
  const Fd lock = lockRuns(places.runDir);
  if (lock.get() < 0) return refuse(handing);

  const bool running = interfaceExists(places.interface);
  if (running && owner(places) != uid) return refuse("the tunnel was started by another user");
  if (verb == "switch" && !running) return refuse("the tunnel is not up");

  const std::string copy = (places.runDir / "quillory.conf").string();  // wg-quick names the interface after it
  bool written = true;
  try {
    writePrivateFile(copy, reading.text);
  } catch (const std::exception&) {
    written = false;
  }
  keys::wipe(reading.text);
  if (!written) {
    shred(copy);
    voice.say(handing + "\n");
    return 1;
  }
  const std::string wgQuick = places.wgQuick.string();
  int code = 0;
  if (verb == "up") {
    // The caller's tunnel still up goes first; none, and wg-quick down would only spend a
    // process tree finding that out.
    if (running) runTool({wgQuick, "down", copy}, places, voice, false);
    code = runTool({wgQuick, "up", copy}, places, voice, true);
  } else if (verb == "switch") {
    code = runTool({places.shell.string(), "-c", kSwitchScript, "sh", copy}, places, voice, true);
  } else {
    code = runTool({wgQuick, "down", copy}, places, voice, true);
  }
  if (verb == "up" && code == 0) {
    try {
      writePrivateFile(ownerFile(places), std::to_string(uid) + "\n");
    } catch (const std::exception&) {
      // A tunnel without its owner could be taken down by no one through the helper.
      runTool({wgQuick, "down", copy}, places, voice, false);
      voice.say("the tunnel's owner could not be recorded\n");
      code = 1;
    }
  }
  if (code != 0 || verb == "down") {
    if (!interfaceExists(places.interface)) ::unlink(ownerFile(places).c_str());
  }
  shred(copy);
  return code == 126 || code == 127 ? 1 : code;
}

}  // namespace qy::helper
