// The administrator helper's checks and its one job.
#include "tunnel/helper.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "storage/private_file.h"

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

// Addresses, networks and lists of them: nothing a shell could expand.
bool addressesOnly(std::string_view value) {
  for (char c : value) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                    c == ':' || c == '/' || c == ',' || space(c);
    if (!ok) return false;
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

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Runs wg-quick with a fixed search path and nothing else of the environment.
int runWgQuick(const Places& places, const std::string& verb, const std::string& file, bool quiet) {
  const std::string path = "PATH=" + places.wgQuick.parent_path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  const std::string program = places.wgQuick.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(verb.c_str()),
                          const_cast<char*>(file.c_str()), nullptr};
  std::vector<char*> envp{const_cast<char*>(path.c_str()), nullptr};
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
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

}  // namespace

fs::path dataDir(const fs::path& home) { return home / ".local/share/quillory"; }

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
      if ((sameWord(key, "Address") || sameWord(key, "DNS")) && !addressesOnly(line.substr(equals + 1))) {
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
  const fs::path folder = dataDir(home);
  std::error_code error;
  const fs::path real = fs::canonical(folder, error);
  const fs::path realHome = fs::canonical(home, error);
  if (error || real != dataDir(realHome)) return refused("the tunnel's configuration is outside the user's data folder");

  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (dir.get() < 0 || ::fstat(dir.get(), &info) != 0) {
    return refused("the tunnel's configuration is outside the user's data folder");
  }
  if (info.st_uid != uid || (info.st_mode & 022) != 0) return refused("the data folder is not the user's own");

  const Fd file(::openat(dir.get(), "quillory.conf", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
  if (verb != "up" && verb != "down") {
    std::cerr << "usage: quillory-tunnel up|down\n";
    return 2;
  }
  Reading reading = readConfig(home, uid, verb == "down");
  if (!reading.refusal.empty()) {
    std::cerr << reading.refusal << '\n';
    return 1;
  }
  const std::string copy = (places.runDir / "quillory.conf").string();  // wg-quick names the interface after it
  bool written = privateFolder(places.runDir);
  if (written) {
    try {
      writePrivateFile(copy, reading.text);
    } catch (const std::exception&) {
      written = false;
    }
  }
  keys::wipe(reading.text);
  if (!written) {
    shred(copy);
    std::cerr << "the tunnel's configuration could not be handed to WireGuard\n";
    return 1;
  }
  int code = 0;
  if (verb == "up") {
    // Whatever tunnel of this name is still up goes first; none, and wg-quick down would
    // only spend a process tree finding that out.
    if (::if_nametoindex(places.interface.c_str()) != 0) runWgQuick(places, "down", copy, true);
    code = runWgQuick(places, "up", copy, false);
  } else {
    code = runWgQuick(places, "down", copy, false);
  }
  shred(copy);
  return code == 126 || code == 127 ? 1 : code;
}

}  // namespace qy::helper
