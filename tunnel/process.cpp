// Child processes with their output captured, and the quoting the tools need.
#include "tunnel/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Runs a tool to its end, hands back its output and exit status, and builds the command lines that
// ask for administrator rights. ProcessRunner is the layer over the real system; asAdmin, pkexec
// and asAdminLinux take any Runner, so a scripted one sees the finished argument vector. sq quotes
// one word for the shell, and asAdmin then wraps the whole command with as for AppleScript. A
// system call that fails shows in the result: code -1, an empty string or list, or no counters.
extern char** environ;

namespace qy {

Outcome run(const std::vector<std::string>& args) {
  Outcome outcome;
  if (args.empty()) return outcome;

  // These pointers reach into the strings of args, which must stay unchanged until the spawn; the
  // null pointer at the end closes the vector.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec, so a program started by another thread meanwhile cannot hold our pipe open.
#ifdef __APPLE__
  if (::pipe(fds) != 0) return outcome;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
#endif

  // posix_spawn rather than fork: it does not copy this large process's page tables
  // (a window's worth of libraries) only to throw them away at the exec.
  posix_spawn_file_actions_t actions;
  pid_t pid = -1;
  int failed = ::posix_spawn_file_actions_init(&actions);
  if (failed == 0) {
    // The copies made on descriptors 1 and 2 do not inherit close-on-exec, so the child keeps them
    // while the pipe's own two ends close at its exec.
    failed = ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (failed == 0) failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  if (failed != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }

  ::close(fds[1]);
  // With the parent's write end closed, read answers 0 once the last other holder is gone. The
  // output is drained before waitpid, because a child that fills the pipe would block in its write
  // while the parent waited for its end.
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A shell also ends with 127 when it finds no such command, so that status keeps code -1 like a
  // failed start or a signal.
  if (waited == pid && WIFEXITED(status) && WEXITSTATUS(status) != 127) {
    outcome.code = WEXITSTATUS(status);
  }
  return outcome;
}

Outcome ProcessRunner::run(const std::vector<std::string>& args) { return qy::run(args); }

bool ProcessRunner::executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void ProcessRunner::sleep(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

bool ProcessRunner::root() { return ::geteuid() == 0; }

// Looked up by the real user id in the account database, so the HOME variable has no say.
std::string ProcessRunner::accountHome() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

std::vector<InterfaceAddress> ProcessRunner::ipv4Addresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs gives a null address for an interface that has none, so this test must come
    // before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    addresses.push_back({entry->ifa_name, text});
  }
  ::freeifaddrs(list);
  return addresses;
}

bool ProcessRunner::interfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

namespace {

// One counter file's number; none when it cannot be read.
std::optional<std::uint64_t> counter(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The largest 64-bit count has 20 digits, so it fits with its line end; read gets one byte less
  // than the array, which leaves a zero for strtoull to stop at.
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // errno catches a number too large for the type, and end == text catches a file with no digits;
  // without the second test that would count as 0.
  if (errno != 0 || end == text) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Traffic> ProcessRunner::counters(const std::string& name) {
  // The name becomes one part of a path, so a slash or a leading dot, as in "..", is refused
  // before it could lead to another folder.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return std::nullopt;
  const std::string folder = "/sys/class/net/" + name + "/statistics/";
  const std::optional<std::uint64_t> received = counter(folder + "rx_bytes");
  const std::optional<std::uint64_t> sent = counter(folder + "tx_bytes");
  const std::optional<std::uint64_t> index = counter("/sys/class/net/" + name + "/ifindex");
  // All three or nothing: an interface that goes away between the reads gives no half-filled
  // Traffic.
  if (!received || !sent || !index) return std::nullopt;
  return Traffic{*received, *sent, static_cast<unsigned>(*index)};
}

Runner& processRunner() {
  // Never destroyed, like the process-wide tunnel that holds it.
  static Runner& runner = *new ProcessRunner;
  return runner;
}

std::string sq(const std::string& text) {
  std::string word = "'";
  for (const char c : text) {
    // A single-quoted word cannot hold a quote, so it is closed, an escaped quote is added and it
    // is opened again: it's becomes 'it'\''s'. Empty text still gives a word, ''.
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string as(const std::string& text) {
  std::string literal = "\"";
  for (const char c : text) {
    // Only the backslash and the double quote are escaped: a "b" becomes "a \"b\"".
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  literal += '"';
  return literal;
}

std::string firstLine(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  if (line.empty()) return "WireGuard did not start the tunnel";
  return line;
}

Outcome asAdmin(Runner& runner, const std::string& command) {
  const std::string script =
      "do shell script " + as(command) + " with prompt " + as(kAdminPrompt) + " with administrator privileges";
  return runner.run({"/usr/bin/osascript", "-e", script});
}

Outcome pkexec(Runner& runner, const std::vector<std::string>& args) {
  std::vector<std::string> line{kPkexec, "--disable-internal-agent"};
  line.insert(line.end(), args.begin(), args.end());
  Outcome outcome = runner.run(line);
  // The program itself may end with 126 too; only pkexec says why in these words.
  if (outcome.code == 126 &&
      outcome.output.find("Error executing command as another user: Request dismissed") != std::string::npos) {
    // Put in front, so that firstLine answers "User canceled"; pkexec's own words stay behind it.
    outcome.output = "User canceled\n" + outcome.output;
  }
  return outcome;
}

bool noAuthenticationAgent(const Outcome& outcome) {
  return outcome.code != 0 && outcome.output.find("Error executing command as another user: No authentication agent "
                                                  "found") != std::string::npos;
}

Outcome asAdminLinux(Runner& runner, const std::string& command) {
  if (runner.root()) return runner.run({"/bin/sh", "-c", command});
  return pkexec(runner, {"/bin/sh", "-c", command});
}

}  // namespace qy
