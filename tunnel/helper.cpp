// The administrator helper's checks and its one job.
#include "tunnel/helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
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
using Clock = std::chrono::steady_clock;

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

// An endpoint as the service gives it and the app writes it: a host name or an IPv4
// address (letters, digits, dots and hyphens, as long as a host name may be), a colon and
// a port.
bool hostAndPort(std::string_view value) {
  value = trim(value);
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 253) return false;
  const std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hostly = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  };
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), digit) &&
         std::all_of(host.begin(), host.end(), hostly);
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
  Voice() = default;

  // The caller's standard error, written without ever blocking: a socket through
  // MSG_DONTWAIT; a pipe or a terminal opened again, non-blocking, as a description of our
  // own (setting O_NONBLOCK on the caller's would change it for the caller too).
  static Voice toCaller() {
    Voice voice;
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) != 0) {
      voice.gone_ = true;
    } else if (S_ISSOCK(info.st_mode)) {
      voice.socket_ = true;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
      // Opening a terminal's master again would make a new terminal, heard by no one.
      const bool master = S_ISCHR(info.st_mode) && ::major(info.st_rdev) == 5 && ::minor(info.st_rdev) == 2;
      voice.own_ = Fd(master ? -1 : ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      voice.fd_ = voice.own_.get();
      voice.gone_ = voice.fd_ < 0;
    } else if (!S_ISREG(info.st_mode)) {
      voice.gone_ = true;
    }
    return voice;
  }

  void say(std::string_view text) {
    auto until = Clock::now() + std::chrono::seconds(1);
    while (!gone_ && !text.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd out{fd_, POLLOUT, 0};
      const int ready = left > 0 ? ::poll(&out, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (out.revents & POLLOUT) == 0) {
        gone_ = true;
        break;
      }
      // A pipe with room for a page takes a page without blocking.
      const std::size_t most = std::min<std::size_t>(text.size(), 4096);
      const ssize_t n = socket_ ? ::send(fd_, text.data(), most, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(fd_, text.data(), most);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        gone_ = true;
        break;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
      until = Clock::now() + std::chrono::seconds(1);
    }
  }

private:
  Fd own_;
  int fd_ = STDERR_FILENO;
  bool socket_ = false;
  bool gone_ = false;
};

// The signals a terminal sends, and SIGPIPE: ignored by the helper, at their defaults for
// what it runs.
constexpr std::array<int, 7> kIgnored{SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

enum class Output {
  forward,  // to the caller
  quiet,    // read and dropped
  kept,     // into the caller's string
};

// Runs args as root with a fixed search path and nothing else of the environment, nothing
// of the caller's on its standard input, and its output through a pipe the helper reads to
// the end. A child whose end cannot be seen (no child to wait for) failed.
int runTool(const std::vector<std::string>& args, const Places& places, Voice& voice, Output output,
            std::string* kept = nullptr) {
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
    // wg-quick traps INT to undo a half-made interface, which bash cannot do for a signal
    // ignored when it starts. No terminal reaches this session, and no user root's processes.
    for (const int signal : kIgnored) ::signal(signal, SIG_DFL);
    sigset_t nothing;
    ::sigemptyset(&nothing);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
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
  bool reaped = false;
  const auto reap = [&](int flags) {
    const pid_t done = ::waitpid(pid, &status, flags);
    reaped = done == pid;
    ended = reaped || (done < 0 && errno != EINTR);
  };
  char chunk[4096];
  for (;;) {
    pollfd in{reading.get(), POLLIN, 0};
    const int ready = ::poll(&in, 1, ended ? 0 : 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      const ssize_t n = ::read(reading.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // every writer is done
      const std::string_view got(chunk, static_cast<std::size_t>(n));
      if (output == Output::forward) voice.say(got);
      if (output == Output::kept && kept != nullptr && kept->size() < 4096) kept->append(got);
      continue;
    }
    // Quiet: once it has ended, what it left running (a daemon) does not hold the run.
    if (ended || ready < 0) break;
    reap(WNOHANG);
  }
  while (!ended) reap(0);
  if (!reaped) return 1;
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
// the copy's name is the interface's, so every run shares it. busy: another run held it
// for all of wait.
Fd lockRuns(const fs::path& runDir, std::chrono::milliseconds wait, bool& busy) {
  Fd fd(::open((runDir / "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return Fd();
  }
  const auto until = Clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fd();
    if (Clock::now() >= until) {
      busy = true;
      return Fd();
    }
    const timespec pause{0, 50 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return fd;
}

// The tunnel the helper brought up, recorded in root's folder: who asked, and the
// interface's index and public key, which a later interface of the same name does not share.
struct Owner {
  uid_t uid = 0;
  unsigned index = 0;
  std::string key;
};

fs::path ownerFile(const Places& places) { return places.runDir / "owner"; }

std::optional<Owner> owner(const Places& places) {
  const Fd fd(::open(ownerFile(places).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  char text[128];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n < 2 || n == sizeof text || text[n - 1] != '\n') return std::nullopt;
  const char* at = text;
  const char* const end = text + n - 1;
  Owner found;
  auto parsed = std::from_chars(at, end, found.uid);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') return std::nullopt;
  parsed = std::from_chars(parsed.ptr + 1, end, found.index);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') return std::nullopt;
  found.key.assign(parsed.ptr + 1, end);
  if (found.index == 0 || found.key.empty()) return std::nullopt;
  return found;
}

bool recordOwner(const Places& places, const Owner& record) {
  try {
    writePrivateFile(ownerFile(places), std::to_string(record.uid) + " " + std::to_string(record.index) + " " +
                                            record.key + "\n");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// The interface as it is now: index 0 when there is none; the key empty when WireGuard
// does not say it.
struct Live {
  unsigned index = 0;
  std::string key;
};

Live live(const Places& places, Voice& voice) {
  Live now;
  now.index = ::if_nametoindex(places.interface.c_str());
  if (now.index == 0) return now;
  std::string said;
  const std::string wg = (places.wgQuick.parent_path() / "wg").string();
  if (runTool({wg, "show", places.interface, "public-key"}, places, voice, Output::kept, &said) == 0 &&
      said.size() == 45 && said.back() == '\n') {
    now.key = said.substr(0, 44);
  }
  if (::if_nametoindex(places.interface.c_str()) != now.index) return Live{};
  return now;
}

bool matches(const std::optional<Owner>& record, const Live& now) {
  return record && now.index != 0 && record->index == now.index && !now.key.empty() && record->key == now.key;
}

// What wg-quick up set for the interface and its down may leave (kClearScript).
int clear(const Places& places, Voice& voice, Output output) {
  return runTool({places.shell.string(), "-c", kClearScript, "sh"}, places, voice, output);
}

// One address for host, as wg would take it (the first of getaddrinfo's answers), or
// nothing when none came within wait. Looked up in a child, which is ended at the deadline.
std::optional<std::string> lookUp(const std::string& host, std::chrono::milliseconds wait) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const Fd reading(out[0]);
  Fd writing(out[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) ::_exit(1);
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (found->ai_family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found->ai_family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    if (bytes == nullptr || ::inet_ntop(found->ai_family, bytes, text, sizeof text) == nullptr) ::_exit(1);
    const std::size_t length = std::strlen(text);
    ::_exit(::write(writing.get(), text, length) == static_cast<ssize_t>(length) ? 0 : 1);
  }
  writing = Fd();
  std::string said;
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd in{reading.get(), POLLIN, 0};
    const int ready = left > 0 ? ::poll(&in, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      said.clear();
      break;
    }
    char chunk[64];
    const ssize_t n = ::read(reading.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < INET6_ADDRSTRLEN) said.append(chunk, static_cast<std::size_t>(n));
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, said.c_str(), bytes) == 1) return said;
  if (::inet_pton(AF_INET6, said.c_str(), bytes) == 1) return "[" + said + "]";
  return std::nullopt;
}

// The text with every Endpoint's host name replaced by its address, looked up once before
// the lock: wg would look a name up again and again, for minutes, under it. Empty refusal
// when done.
std::string resolveEndpoints(std::string& text, std::chrono::milliseconds wait) {
  std::string out;
  out.reserve(8 * kMaxSize);  // never grown: no copy of the key left behind
  std::size_t start = 0;
  std::string refusal;
  while (start < text.size() && refusal.empty()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end;
    const std::string_view read = line.substr(0, std::min(line.find('#'), line.find('\n')));
    const std::size_t equals = read.find('=');
    if (equals == std::string_view::npos || !sameWord(trim(read.substr(0, equals)), "Endpoint")) {
      out += line;
      continue;
    }
    const std::string_view value = trim(read.substr(equals + 1));
    const std::size_t colon = value.rfind(':');
    const std::string host(value.substr(0, colon));
    unsigned char bytes[4];
    std::optional<std::string> address = host;
    if (::inet_pton(AF_INET, host.c_str(), bytes) != 1) address = lookUp(host, wait);
    if (!address) refusal = "the tunnel's server name could not be resolved";
    out += "Endpoint = " + address.value_or("") + std::string(value.substr(colon)) + "\n";
  }
  keys::wipe(text);
  if (!refusal.empty()) {
    keys::wipe(out);
    return refusal;
  }
  text = std::move(out);
  return {};
}

}  // namespace

fs::path dataDir(const fs::path& home) { return home / kBelowHome; }

std::string textRefusal(std::string_view text) {
  if (text.size() > kMaxSize) return "the tunnel's configuration is too large";
  if (text.find('\0') != std::string_view::npos) return "the tunnel's configuration is not text";
  enum class Section { none, interface, peer } section = Section::none;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Read as wg-quick reads it: a comment runs from "#" to the end of the line.
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > kMaxLine) return "the tunnel's configuration holds a line longer than the app writes";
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
      if (sameWord(key, "Endpoint") && !hostAndPort(line.substr(equals + 1))) {
        return "the tunnel's configuration holds an " + shown(key) + " line that is not a host and port";
      }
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

void settle() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
  }
  sigset_t nothing;
  ::sigemptyset(&nothing);
  ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
  for (const int signal : kIgnored) ::signal(signal, SIG_IGN);

  // What systemd gives a service on Debian (and the kernel's own stack and message queue
  // sizes), not what the caller chose; no core file, whose pages would hold the key.
  constexpr rlim_t kAny = RLIM_INFINITY;
  struct Limit {
    int resource;
    rlim_t soft;
    rlim_t hard;
  };
  const Limit limits[] = {
      {RLIMIT_CPU, kAny, kAny},          {RLIMIT_FSIZE, kAny, kAny},          {RLIMIT_DATA, kAny, kAny},
      {RLIMIT_STACK, 8 << 20, kAny},     {RLIMIT_CORE, 0, 0},                 {RLIMIT_RSS, kAny, kAny},
      {RLIMIT_NOFILE, 1024, 524288},     {RLIMIT_AS, kAny, kAny},             {RLIMIT_MEMLOCK, 8 << 20, 8 << 20},
      {RLIMIT_LOCKS, kAny, kAny},        {RLIMIT_MSGQUEUE, 819200, 819200},   {RLIMIT_NICE, 0, 0},
      {RLIMIT_RTPRIO, 0, 0},             {RLIMIT_RTTIME, kAny, kAny},
  };
  for (const Limit& limit : limits) {
    rlimit value{limit.soft, limit.hard};
    if (::setrlimit(limit.resource, &value) == 0 || ::getrlimit(limit.resource, &value) != 0) continue;
    // Where root may not raise a hard limit (no CAP_SYS_RESOURCE in a container's bounding
    // set, or an fs.nr_open below it), as far as the one there allows.
    value = {std::min(limit.soft, value.rlim_max), std::min(limit.hard, value.rlim_max)};
    ::setrlimit(limit.resource, &value);
  }
  // Processes and pending signals scale with the machine's memory: its init's own.
  for (const int resource : {RLIMIT_NPROC, RLIMIT_SIGPENDING}) {
    rlimit init{};
    if (::prlimit(1, static_cast<__rlimit_resource>(resource), nullptr, &init) == 0) ::setrlimit(resource, &init);
  }
}

bool detach() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  // Room for all a run says, so the work never waits on this process either.
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (pid == 0) {
    ::close(out[0]);
    ::setsid();
    const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (none < 0 || ::dup2(none, STDIN_FILENO) < 0 || ::dup2(none, STDOUT_FILENO) < 0 ||
        ::dup2(out[1], STDERR_FILENO) < 0) {
      ::_exit(1);
    }
    ::close(none);
    ::close(out[1]);
    return true;
  }
  ::close(out[1]);
  Voice caller = Voice::toCaller();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    caller.say(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  ::_exit(done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int serve(const std::string& verb, uid_t uid, const fs::path& home, const Places& places) {
  Voice voice;
  if (verb != "up" && verb != "down" && verb != "switch") {
    voice.say("usage: quillory-tunnel up|down|switch\n");
    return 2;
  }
  // A caller that closes its end of the output must not end the run half way.
  ::signal(SIGPIPE, SIG_IGN);
  // Read, and look the server's name up, before the lock: what is slow there holds up its
  // own caller only.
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
  if (verb != "down") {
    const std::string unresolved = resolveEndpoints(reading.text, places.lookupWait);
    if (!unresolved.empty()) return refuse(unresolved);
  }
  const std::string handing = "the tunnel's configuration could not be handed to WireGuard";
  if (!privateFolder(places.runDir)) return refuse(handing);
  bool busy = false;
  const Fd lock = lockRuns(places.runDir, places.lockWait, busy);
  if (lock.get() < 0) return refuse(busy ? kBusy : handing);

  // A running interface is touched only when it is the one the helper brought up; taking
  // it down is anyone's (it only removes), the rest its owner's alone.
  const Live before = live(places, voice);
  const std::optional<Owner> record = owner(places);
  const bool running = before.index != 0;
  if (running && !matches(record, before)) return refuse(kNotQuillorys);
  if (running && verb != "down" && record->uid != uid) return refuse(kAnotherUsers);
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
    if (running) {
      runTool({wgQuick, "down", copy}, places, voice, Output::quiet);
      if (!interfaceExists(places.interface)) clear(places, voice, Output::quiet);
    }
    code = runTool({wgQuick, "up", copy}, places, voice, Output::forward);
  } else if (verb == "switch") {
    code = runTool({places.shell.string(), "-c", kSwitchScript, "sh", copy}, places, voice, Output::forward);
  } else if (running) {
    code = runTool({wgQuick, "down", copy}, places, voice, Output::forward);
  }

  const Live after = live(places, voice);
  if (after.index == 0) {
    ::unlink(ownerFile(places).c_str());
    // wg-quick down clears DNS only when the file lists it, and nothing at all when the
    // interface is already gone.
    if (verb == "down" || code != 0) {
      const int cleared = clear(places, voice, verb == "down" ? Output::forward : Output::quiet);
      if (code == 0) code = cleared;
    }
  } else if ((verb == "up" && code == 0) || verb == "switch") {
    // The switch gives the same interface a new key; the record follows it.
    const Owner now{verb == "up" ? uid : record->uid, after.index, after.key};
    const bool same = verb == "up" || after.index == before.index;
    if (!same || after.key.empty() || !recordOwner(places, now)) {
      if (verb == "up") {
        // A tunnel without its owner could be taken down by no one through the helper.
        runTool({wgQuick, "down", copy}, places, voice, Output::quiet);
        if (!interfaceExists(places.interface)) clear(places, voice, Output::quiet);
      }
      voice.say("the tunnel's owner could not be recorded\n");
      code = 1;
    }
  }
  shred(copy);
  return code == 126 || code == 127 ? 1 : code;
}

}  // namespace qy::helper
