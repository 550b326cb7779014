// The administrator helper attacked as a user at the desk would: real accounts (useradd),
// the built helper run through a set-uid stand-in for pkexec that keeps the caller's
// terminal, session, signal dispositions and limits, real wg-quick and WireGuard in a
// network namespace of the test's own. Every tool wg-quick runs for a step (ip, nft,
// resolvconf) first tells the test, which may then act through the caller's terminal.
// resolvconf is the bed's own, keeping one record per interface as openresolv does; the
// host's DNS and network are never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "scripted_runner.h"
#include "tunnel/helper.h"
#include "tunnel/process.h"

namespace qy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInside = "QY_ATTACK_BED";  // the bed's folder, in the run inside
constexpr const char* kUsers = "QY_ATTACK_USERS";  // the two accounts' names

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Outcome sh(const std::string& script) { return run({"/bin/sh", "-c", script}); }

// The rest of the first line of file that starts with name, trimmed.
std::string field(const fs::path& file, const std::string& name) {
  for (const std::string& line : lines(test::readFile(file))) {
    if (!line.starts_with(name)) continue;
    std::string rest = line.substr(name.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ':')) rest.erase(0, 1);
    return trimmed(rest);
  }
  return "(none)";
}

long long ms(Clock::duration span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); }

// ---------------------------------------------------------------- outside: the machine's part

bool alive(const std::string& pid) { return fs::exists("/proc/" + pid); }

// Accounts and namespaces of earlier runs that were killed before they could clean up.
void sweepStale() {
  for (const std::string& line : lines(test::readFile("/etc/passwd"))) {
    const std::string name = line.substr(0, line.find(':'));
    if (!name.starts_with("qyatk") || name.size() < 7) continue;
    const std::string pid = name.substr(5, name.size() - 6);
    if (pid.find_first_not_of("0123456789") == std::string::npos && !alive(pid)) run({"/usr/sbin/userdel", name});
  }
  for (const std::string& line : lines(run({"/sbin/ip", "netns", "list"}).output)) {
    const std::string name = line.substr(0, line.find(' '));
    const std::string pid = name.starts_with("qy-atk-") ? name.substr(7) : "";
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && !alive(pid)) {
      run({"/sbin/ip", "netns", "del", name});
      std::error_code error;
      fs::remove_all("/etc/netns/" + name, error);
    }
  }
}

// Two accounts, a network namespace and the bed's mount point, made for one test and
// removed with it, whatever happened inside.
class Machine {
public:
  Machine() : id_(std::to_string(::getpid())), ns_("qy-atk-" + id_), bed_("/tmp/qy-atk-" + id_) {
    users_ = {"qyatk" + id_ + "a", "qyatk" + id_ + "b"};
  }
  ~Machine() {
    for (const std::string& pid : lines(run({"/sbin/ip", "netns", "pids", ns_}).output)) {
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    }
    run({"/sbin/ip", "netns", "del", ns_});
    for (const std::string& user : users_) run({"/usr/sbin/userdel", user});
    std::error_code error;
    fs::remove_all("/etc/netns/" + ns_, error);
    fs::remove(bed_, error);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Empty on success, else what failed.
  std::string make() {
    if (const Outcome o = run({"/sbin/ip", "netns", "add", ns_}); o.code != 0) return o.output;
    // ip netns exec lays these over /etc's inside: a name that resolves from the hosts
    // file, and a name server (the test's own, inside) that never answers.
    test::writeFile("/etc/netns/" + ns_ + "/hosts", "127.0.0.1 localhost\n192.0.2.1 exit.quillory.example\n");
    test::writeFile("/etc/netns/" + ns_ + "/resolv.conf", "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");
    fs::create_directories(bed_);
    for (std::size_t i = 0; i < users_.size(); ++i) {
      const fs::path home = bed_ / std::string(1, static_cast<char>('a' + i));
      const Outcome o = run({"/usr/sbin/useradd", "-M", "-U", "-d", home.string(), "-s", "/bin/bash", users_[i]});
      if (o.code != 0) return "useradd: " + o.output;
    }
    return {};
  }
  // Runs test inside the namespace, with the accounts and the bed's folder.
  Outcome inside(const std::string& test) const {
    std::error_code error;
    const std::string self = fs::read_symlink("/proc/self/exe", error).string();
    return run({"/sbin/ip", "netns", "exec", ns_, "/usr/bin/env", std::string(kInside) + "=" + bed_.string(),
                std::string(kUsers) + "=" + users_[0] + " " + users_[1], self, "--gtest_filter=" + test});
  }

private:
  std::string id_;
  std::string ns_;
  fs::path bed_;
  std::vector<std::string> users_;
};

// ---------------------------------------------------------------- inside: the bed

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  fs::path home;
};

User account(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  User user;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    user = {name, found->pw_uid, found->pw_gid, found->pw_dir};
  }
  return user;
}

// How the caller runs the helper: where its output goes, what the caller's shell does
// first, and what the caller's terminal sends during the run.
struct Caller {
  enum class Out {
    pipe,          // read to the end, as the app reads it
    terminal,      // the helper in the foreground of a terminal that is read
    deafTerminal,  // a terminal nobody reads, nearly full before the run
    deafPipe,      // a pipe nobody reads, nearly full before the run
    deafSocket,    // a socket nobody reads, nearly full before the run
  } out = Out::pipe;
  bool background = false;   // a background job of its terminal, with tostop set
  std::string prelude = {};  // the caller's shell runs this first
  int signal = 0;            // sent at each step (SIGHUP: the terminal hangs up)
  const char* at = nullptr;  // instead only once, at the first step that holds this
};

// One run of the helper by a user, from the user's own shell.
struct Call {
  Caller caller;
  pid_t pid = -1;
  int master = -1;  // the terminal's other end
  int reader = -1;  // the output's other end
  Clock::time_point start;
  Clock::time_point ended;
  Clock::duration took{};
  std::string said;
  int code = -1;
  bool done = false;
  int signals = 0;  // how many the terminal sent
  ~Call() {
    if (master >= 0) ::close(master);
    if (reader >= 0) ::close(reader);
  }
};

// What up sets, as found.
struct State {
  bool link = false, dns = false, firewall = false, owner = false, copy = false;
  std::string text() const {
    std::string out;
    for (const auto& [on, name] : {std::pair{link, "link"}, {dns, "dns"}, {firewall, "firewall"}, {owner, "owner"},
                                   {copy, "root's copy"}}) {
      if (on) out += (out.empty() ? "" : " ") + std::string(name);
    }
    return out.empty() ? "nothing" : out;
  }
};
constexpr const char* kUp = "link dns firewall owner";

class Bed {
public:
  // Empty when the bed stands, else what failed.
  std::string make() {
    root_ = std::getenv(kInside);
    std::istringstream words(std::getenv(kUsers));
    std::string first, second;
    words >> first >> second;
    a = account(first);
    b = account(second);
    if (a.uid == 0 || b.uid == 0) return "the accounts are not there";
    const std::string bed = sq(root_.string());
    // Mounts stay in this mount namespace (ip netns exec made it). /run is fresh: root's
    // folder and wireguard-go's sockets are the test's own. The bed's folder may hold a
    // set-uid program. The tools wg-quick runs for its steps go through the wrapper.
    const std::string setup =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 qy-attack-run /run\n"
        "mount -t tmpfs -o mode=0755 qy-attack-bed " + bed + "\n"
        "cd " + bed + "\n"
        "mkdir real wrap sbin dns a b\n"
        "mkfifo -m 0600 steps\n"
        "touch real/ip real/nft\n"
        "mount --bind /usr/bin/ip real/ip\n"
        "mount --bind /usr/sbin/nft real/nft\n"
        "ip link set lo up\n";
    if (const Outcome o = sh(setup); o.code != 0) return "setup: " + o.output;
    // Kept open both ways: a step never waits to be heard, and the bed reads it at once.
    steps_ = ::open((root_ / "steps").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (steps_ < 0) return "steps";
    const auto tool = [&](const std::string& name, const std::string& body) {
      const fs::path file = root_ / (name == "ip" ? "wrap" : "sbin") / name;
      test::writeFile(file, "#!/bin/sh\n"
                            "[ -e " + bed + "/quiet ] || echo \"" + name + " $*\" > " + bed + "/steps\n"
                            "[ -e " + bed + "/limits ] || { cat /proc/self/limits; grep '^Sig[BI]' /proc/self/status; } "
                            "> " + bed + "/limits\n"
                            "[ -e " + bed + "/quiet ] || sleep 0.05\n" + body);
      fs::permissions(file, fs::perms(0755));
    };
    tool("ip", "exec " + bed + "/real/ip \"$@\"\n");
    tool("nft", "exec " + bed + "/real/nft \"$@\"\n");
    // openresolv's way: one record per interface. While "hang" exists it waits, as a
    // resolvconf that does not come back would.
    tool("resolvconf", "while [ -e " + bed + "/hang ]; do sleep 0.1; done\n"
                       "case $1 in -a) cat > " + bed + "/dns/\"$2\" ;; -d) rm -f " + bed + "/dns/\"$2\" ;; "
                       "*) cat >/dev/null ;; esac\n");
    const std::string tools =
        "set -e\n"
        "cd " + bed + "\n"
        "mount --bind wrap/ip /usr/bin/ip\n"
        "mount -t overlay qy-attack-sbin -o lowerdir=" + bed + "/sbin:/usr/sbin /usr/sbin\n"
        "cp " + sq(QY_STANDIN) + " pkexec\n"
        "chown root:root pkexec\n"
        "chmod 4755 pkexec\n";
    if (const Outcome o = sh(tools); o.code != 0) return "tools: " + o.output;
    for (const User* user : {&a, &b}) {
      fs::create_directories(user->home / ".local/share/quillory");
      ::chmod((user->home / ".local/share/quillory").c_str(), 0700);
      if (run({"/bin/chown", "-R", user->name + ":" + std::to_string(user->gid), user->home.string()}).code != 0) {
        return "chown";
      }
    }
    return {};
  }
  ~Bed() {
    if (steps_ >= 0) ::close(steps_);
  }

  // A configuration the app's plan could have written, with fresh keys.
  static std::string plan(const std::string& endpoint = "192.0.2.1:51820") {
    const auto keys = lines(sh("wg genkey; wg genkey | wg pubkey").output);
    return "[Interface]\nPrivateKey = " + keys.at(0) +
           "\nAddress = 10.66.7.2/32\nDNS = 10.66.4.1\n\n[Peer]\nPublicKey = " + keys.at(1) +
           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + endpoint + "\nPersistentKeepalive = 25\n";
  }
  // The user's configuration as the app leaves it; none for an empty text.
  static void configure(const User& user, const std::string& text) {
    const fs::path file = user.home / ".local/share/quillory/quillory.conf";
    fs::remove(file);
    if (text.empty()) return;
    test::writeFile(file, text);
    ::chmod(file.c_str(), 0600);
    ASSERT_EQ(::chown(file.c_str(), user.uid, user.gid), 0);
  }

  // Starts the helper as user, from the user's shell, as caller says.
  std::unique_ptr<Call> go(const User& user, const std::string& verb, const Caller& caller) const {
    auto started = std::make_unique<Call>();
    Call& r = *started;
    r.caller = caller;
    using Out = Caller::Out;
    const bool terminal = caller.out == Out::terminal || caller.out == Out::deafTerminal;
    int child = -1;
    std::string slave;
    if (terminal) {
      r.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (r.master < 0 || ::grantpt(r.master) != 0 || ::unlockpt(r.master) != 0) return started;
      slave = ::ptsname(r.master);
      if (caller.out == Out::deafTerminal) {
        fill(::open(slave.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), r.master);
      }
    } else {
      int ends[2];
      const bool socket = caller.out == Out::deafSocket;
      if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC)) != 0) {
        return started;
      }
      r.reader = ends[0];
      child = ends[1];
      if (caller.out == Out::deafPipe || caller.out == Out::deafSocket) {
        fill(::fcntl(child, F_DUPFD_CLOEXEC, 0), r.reader);
      }
    }
    // The user's shell: job control on a terminal, so the helper is a job of its own. A
    // stopped job keeps it there a while, as at a prompt (a shell that ends leaves its
    // stopped job to be hung up).
    std::string script = terminal ? "set -m\n" : "";
    if (caller.background) script += "stty tostop\n";
    script += caller.prelude + "\n";
    script += caller.background ? "\"$1\" \"$2\" &\nwait $!\n" : "\"$1\" \"$2\"\n";
    script += "code=$?\n[ $code -lt 128 ] || sleep 20\nexit $code\n";
    const std::string pkexec = (root_ / "pkexec").string();
    r.start = Clock::now();
    r.pid = ::fork();
    if (r.pid == 0) {
      ::setsid();
      int out = child;
      if (terminal) out = ::open(slave.c_str(), O_RDWR);  // the session's terminal from here
      const int none = ::open("/dev/null", O_RDONLY);
      ::dup2(terminal ? out : none, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execl("/usr/bin/setpriv", "setpriv", ("--reuid=" + std::to_string(user.uid)).c_str(),
              ("--regid=" + std::to_string(user.gid)).c_str(), "--clear-groups", "--", "/bin/bash", "-c",
              script.c_str(), "bash", pkexec.c_str(), verb.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child >= 0) ::close(child);
    return started;
  }

  // Sends signal as the terminal does: on its key, or by hanging up, which the closing of
  // its other end does (SIGHUP to the session's leader, the caller's shell, and to the job
  // in the foreground).
  static void signal(Call& r, int signal) {
    if (r.master < 0) return;
    ++r.signals;
    const char* key = signal == SIGINT ? "\x03" : signal == SIGQUIT ? "\x1c" : signal == SIGTSTP ? "\x1a" : nullptr;
    if (key != nullptr) {
      ASSERT_EQ(::write(r.master, key, 1), 1);
    } else {
      ::close(r.master);
      r.master = -1;
    }
  }

  // Waits for every run (more may be added by onStep, which hears each step of wg-quick's),
  // and lets each caller's terminal signal at every step. A run not over by the deadline is
  // ended and reported.
  void finish(std::vector<Call*>& runs, const std::function<void(const std::string&)>& onStep = {},
              Clock::duration deadline = 60s) {
    const auto until = Clock::now() + deadline;
    for (;;) {
      std::vector<pollfd> fds{{steps_, POLLIN, 0}};
      for (Call* r : runs) {
        const bool deaf = r->caller.out != Caller::Out::pipe && r->caller.out != Caller::Out::terminal;
        const int from = r->master >= 0 ? r->master : r->reader;
        if (!deaf && from >= 0) fds.push_back({from, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      char chunk[4096];
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        for (Call* r : runs) {
          if (n > 0 && (r->master == fds[i].fd || r->reader == fds[i].fd)) r->said.append(chunk, static_cast<std::size_t>(n));
        }
      }
      std::string heard;
      for (ssize_t n; (n = ::read(steps_, chunk, sizeof chunk)) > 0;) heard.append(chunk, static_cast<std::size_t>(n));
      for (const std::string& step : lines(heard)) {
        steps.push_back({Clock::now(), step});
        for (Call* r : runs) {
          const bool now = r->caller.at == nullptr || (r->signals == 0 && step.find(r->caller.at) != std::string::npos);
          if (!r->done && r->caller.signal != 0 && now) signal(*r, r->caller.signal);
        }
        if (onStep) onStep(step);
      }
      bool all = true;
      for (Call* r : runs) {
        int status = 0;
        if (!r->done && ::waitpid(r->pid, &status, WNOHANG) == r->pid) {
          r->done = true;
          r->ended = Clock::now();
          r->took = r->ended - r->start;
          r->code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        all = all && r->done;
      }
      if (all) break;
      if (Clock::now() > until) {
        for (Call* r : runs) {
          if (r->done) continue;
          ADD_FAILURE() << "a run was still going after " << ms(deadline) / 1000 << " s (" << r->said << ")";
          ::kill(r->pid, SIGKILL);
          ::waitpid(r->pid, nullptr, 0);
          r->done = true;
          r->took = Clock::now() - r->start;
        }
        break;
      }
    }
    // A run's wg-quick may leave its last lines after the shell ended.
    for (Call* r : runs) {
      if (r->reader >= 0 && r->caller.out == Caller::Out::pipe) {
        char chunk[4096];
        ::fcntl(r->reader, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(r->reader, chunk, sizeof chunk)) > 0;) r->said.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // One plain run to its end.
  std::unique_ptr<Call> once(const User& user, const std::string& verb, const Caller& caller = {}) {
    auto r = go(user, verb, caller);
    std::vector<Call*> runs{r.get()};
    finish(runs);
    return r;
  }

  // Waits until no run holds the helper's lock: the caller's shell may be gone before it.
  static void settled() {
    const int lock = ::open("/run/quillory/lock", O_RDWR | O_CLOEXEC);
    if (lock < 0) return;
    const auto until = Clock::now() + 30s;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ::close(lock);
  }

  State state() const {
    State s;
    s.link = ::if_nametoindex("quillory") != 0;
    s.dns = fs::exists(root_ / "dns/quillory");
    s.firewall = run({(root_ / "real/nft").string(), "list", "table", "ip", "wg-quick-quillory"}).code == 0;
    s.owner = fs::exists("/run/quillory/owner");
    s.copy = fs::exists("/run/quillory/quillory.conf");
    return s;
  }
  // The owner record as it should read for user's tunnel running now.
  static std::string recordOf(const User& user) {
    return std::to_string(user.uid) + " " + std::to_string(::if_nametoindex("quillory")) + " " + key() + "\n";
  }
  static std::string record() {
    return fs::exists("/run/quillory/owner") ? test::readFile("/run/quillory/owner") : "(none)";
  }
  static std::string key() { return trimmed(run({"/usr/bin/wg", "show", "quillory", "public-key"}).output); }

  // Steps go unheard and without pause while the bed sets up and tears down for a case.
  void quiet(bool on) const {
    if (on) {
      test::writeFile(root_ / "quiet", "");
    } else {
      fs::remove(root_ / "quiet");
    }
  }
  fs::path root() const { return root_; }

  User a, b;
  std::vector<std::pair<Clock::time_point, std::string>> steps;  // as heard

private:
  // Writes into fd until it takes no more, then takes a little out at the far end: nearly
  // full, so that a writer is told there is room and then finds too little. Closes fd.
  static void fill(int fd, int far) {
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    std::size_t total = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) total += static_cast<std::size_t>(n);
    // A terminal's queue takes bytes a few at a time at its end.
    for (ssize_t n; (n = ::write(fd, block.data(), 1)) > 0;) total += static_cast<std::size_t>(n);
    ::fcntl(fd, F_SETFL, flags);  // the caller's end as it was: shared with this one
    ::close(fd);
    ASSERT_GT(total, 0u);
    char some[512];
    EXPECT_GT(::read(far, some, sizeof some), 0);
  }

  fs::path root_;
  int steps_ = -1;
};

class HelperAttack : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: accounts, a network namespace and a set-uid stand-in for pkexec";
    for (const char* tool : {"/usr/bin/wg-quick", "/usr/bin/wg", "/usr/sbin/nft", "/usr/sbin/useradd", "/usr/bin/setpriv"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // True in the run inside, with the bed made; otherwise runs this test there and reports it.
  bool inside() {
    if (std::getenv(kInside) != nullptr) {
      const std::string failed = bed.make();
      EXPECT_EQ(failed, "");
      return failed.empty();
    }
    sweepStale();
    Machine machine;
    const std::string failed = machine.make();
    EXPECT_EQ(failed, "");
    if (!failed.empty()) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const Outcome inner = machine.inside(std::string(info->test_suite_name()) + "." + info->name());
    EXPECT_EQ(inner.code, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    for (const std::string& line : lines(inner.output)) {
      if (line.starts_with("measured: ")) std::cout << line << '\n';
    }
    return false;
  }

  // Brings user's tunnel up quietly, for a case that starts from it.
  void upFor(const User& user) {
    bed.quiet(true);
    Bed::configure(user, Bed::plan());
    const auto r = bed.once(user, "up");
    bed.quiet(false);
    ASSERT_EQ(r->code, 0) << r->said;
    ASSERT_EQ(bed.state().text(), kUp);
  }
  // Takes whatever runs down as root, and what it left, for the next case.
  void reset() {
    bed.quiet(true);
    sh("ip link del dev quillory 2>/dev/null; nft delete table ip wg-quick-quillory 2>/dev/null; "
       "nft delete table ip6 wg-quick-quillory 2>/dev/null; rm -f /run/quillory/owner " +
       sq((bed.root() / "dns/quillory").string()));
    bed.quiet(false);
  }

  Bed bed;
};

// No caller holds up another user's run: not by stopping its own (Ctrl-Z), nor by not
// reading what it says, on a terminal, a pipe or a socket. The first user's down runs to
// its end; the second user's up, started at the first's first step, waits only for it.
TEST_F(HelperAttack, NoCallerHoldsUpAnotherUsersRun) {
  if (!inside()) return;
  using Out = Caller::Out;
  struct Case {
    const char* why;
    Caller first;
  };
  const Case cases[] = {
      {"Ctrl-Z at every step", {.out = Out::terminal, .signal = SIGTSTP}},
      {"a terminal nobody reads", {.out = Out::deafTerminal}},
      {"a pipe nobody reads", {.out = Out::deafPipe}},
      {"a socket nobody reads", {.out = Out::deafSocket}},
      {"a background job writing to a terminal with tostop", {.out = Out::terminal, .background = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    upFor(bed.a);
    bed.steps.clear();
    Bed::configure(bed.b, Bed::plan());
    const auto first = bed.go(bed.a, "down", c.first);
    std::unique_ptr<Call> second;
    std::vector<Call*> runs{first.get()};
    bed.finish(runs, [&](const std::string&) {
      if (second) return;
      second = bed.go(bed.b, "up", {});
      runs.push_back(second.get());
    });
    ASSERT_TRUE(second) << "no step was heard";
    EXPECT_EQ(first->code, 0) << first->said;
    EXPECT_EQ(second->code, 0) << second->said;
    // The second waits for the lock until the first's run is over, then goes on at once:
    // its first step comes right after the first's end.
    Clock::time_point going = Clock::time_point::max();
    for (const auto& [when, step] : bed.steps) {
      if (when >= first->ended) going = std::min(going, when);
    }
    if (going == Clock::time_point::max()) {
      ADD_FAILURE() << "the second run made no step";
      continue;
    }
    EXPECT_LT(going - second->start, 10s) << "the second user's run waited on the first's caller";
    EXPECT_LT(going - first->ended, 2s);
    // The first's down, then the second's up.
    EXPECT_EQ(bed.state().text(), kUp);
    EXPECT_EQ(Bed::record(), Bed::recordOf(bed.b));
    std::cout << "measured: " << c.why << ": the second user's up, started at the first's first step, waited "
              << ms(going - second->start) << " ms (the first run took " << ms(first->took) << " ms"
              << (first->signals > 0 ? ", " + std::to_string(first->signals) + " signals sent" : std::string())
              << ")\n";
  }
}

// A run that holds the lock for longer than the wait (here resolvconf does not come back)
// cannot be helped; the next run says so, and does not wait on for ever.
TEST_F(HelperAttack, ARunHoldingTheLockPastTheWaitIsSaid) {
  if (!inside()) return;
  Bed::configure(bed.a, Bed::plan());
  Bed::configure(bed.b, "");
  test::writeFile(bed.root() / "hang", "");
  const auto first = bed.go(bed.a, "up", {});
  std::unique_ptr<Call> second;
  std::vector<Call*> runs{first.get()};
  bed.finish(runs, [&](const std::string& step) {
    if (second || !step.starts_with("resolvconf")) return;
    second = bed.go(bed.b, "down", {});
    runs.push_back(second.get());
    std::vector<Call*> only{second.get()};
    bed.finish(only);
    fs::remove(bed.root() / "hang");
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 1);
  EXPECT_EQ(second->said, std::string(helper::kBusy) + "\n");
  EXPECT_GE(second->took, 9s);
  EXPECT_LT(second->took, 15s);
  EXPECT_EQ(first->code, 0) << first->said;
  EXPECT_EQ(bed.state().text(), kUp);
  std::cout << "measured: a run behind one holding the lock said it was busy after " << ms(second->took) << " ms\n";
}

// The service may give a host name: it is looked up once, before the lock, and wg gets the
// address. A name server that never answers holds up its own caller only, for the lookup's
// deadline; wg would have asked again and again under the lock.
TEST_F(HelperAttack, AnEndpointsNameIsLookedUpOnceBeforeTheLock) {
  if (!inside()) return;
  // The namespace's name server, which hears and never answers.
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(0x7f000035);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

  Bed::configure(bed.a, Bed::plan("exit.quillory.example:51820"));
  auto r = bed.once(bed.a, "up");
  EXPECT_EQ(r->code, 0) << r->said;
  EXPECT_EQ(bed.state().text(), kUp);
  EXPECT_EQ(trimmed(run({"/usr/bin/wg", "show", "quillory", "endpoints"}).output).substr(45), "192.0.2.1:51820");
  reset();

  Bed::configure(bed.a, Bed::plan("stalls.quillory.example:51820"));
  Bed::configure(bed.b, Bed::plan());
  const auto first = bed.go(bed.a, "up", {});
  std::this_thread::sleep_for(500ms);
  const auto second = bed.go(bed.b, "up", {});
  std::vector<Call*> runs{first.get(), second.get()};
  bed.finish(runs);
  EXPECT_EQ(first->code, 1);
  EXPECT_EQ(first->said, "the tunnel's server name could not be resolved\n");
  EXPECT_LT(first->took, 10s);
  EXPECT_EQ(second->code, 0) << second->said;
  EXPECT_LT(second->took, first->took);
  EXPECT_EQ(Bed::record(), Bed::recordOf(bed.b));
  std::cout << "measured: a host name whose lookup never ends was given up after " << ms(first->took)
            << " ms; another user's up meanwhile took " << ms(second->took) << " ms\n";
  ::close(server);
}

// The terminal's signals at every step of up and of down cut nothing short, nor does the
// terminal closed half way (at the DNS step of up, the interface's removal in down): the
// run ends as it would have, with all of up's state or none of it, root's copy shredded.
TEST_F(HelperAttack, TerminalSignalsCutNothingShort) {
  if (!inside()) return;
  struct Case {
    int signal;
    std::string verb;
    const char* at;  // null: at every step
  };
  std::vector<Case> cases;
  for (const int signal : {SIGINT, SIGQUIT, SIGTSTP}) {
    for (const char* verb : {"up", "down"}) cases.push_back({signal, verb, nullptr});
  }
  cases.push_back({SIGHUP, "up", "resolvconf -a"});
  cases.push_back({SIGHUP, "down", "ip link delete"});
  for (const Case& c : cases) {
    const std::string when = c.at != nullptr ? std::string("at \"") + c.at + "\"" : "at every step";
    const std::string what = "SIG" + std::string(::sigabbrev_np(c.signal)) + " " + when + " of " + c.verb;
    SCOPED_TRACE(what);
    reset();
    if (c.verb == "down") upFor(bed.a);
    Bed::configure(bed.a, Bed::plan());
    const auto r = bed.go(bed.a, c.verb, {.out = Caller::Out::terminal, .signal = c.signal, .at = c.at});
    std::vector<Call*> runs{r.get()};
    bed.finish(runs);
    Bed::settled();
    // A hang-up ends the caller's shell, and with it what the caller hears of the run.
    if (c.signal != SIGHUP) {
      EXPECT_EQ(r->code, 0) << r->said;
    }
    EXPECT_GT(r->signals, 0) << "no step was heard";
    EXPECT_EQ(bed.state().text(), c.verb == "up" ? kUp : "nothing");
    if (c.verb == "up") {
      EXPECT_EQ(Bed::record(), Bed::recordOf(bed.a));
    }
    std::cout << "measured: " << what << " (" << r->signals << " sent): " << bed.state().text() << "\n";
  }
}

// down clears what up set whatever the file says: with no file (wg-quick then knows of no
// DNS), once the interface is already gone, and a second time.
TEST_F(HelperAttack, DownClearsWhatUpSet) {
  if (!inside()) return;
  struct Case {
    const char* why;
    bool keepFile;
    const char* before;  // run as root first
  };
  const Case cases[] = {
      {"no file", false, ""},
      {"the interface already gone", true, "ip link del dev quillory"},
      {"no file, the interface gone", false, "ip link del dev quillory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    reset();
    upFor(bed.a);
    if (!c.keepFile) Bed::configure(bed.a, "");
    bed.quiet(true);
    ASSERT_EQ(sh(c.before).code, 0);
    bed.quiet(false);
    for (const char* time : {"first", "second"}) {
      const auto r = bed.once(bed.a, "down");
      EXPECT_EQ(r->code, 0) << time << ": " << r->said;
      EXPECT_EQ(bed.state().text(), "nothing") << time;
    }
  }
}

// The next user at the desk takes down a tunnel the last one left on, and can do nothing
// else with it. And the record names the tunnel, not the interface's name: one made again
// by an administrator is no one's to touch through the helper.
TEST_F(HelperAttack, TheNextUserTakesATunnelDownAndNothingElse) {
  if (!inside()) return;
  upFor(bed.a);
  const std::string key = Bed::key();
  Bed::configure(bed.b, Bed::plan());
  for (const char* verb : {"switch", "up"}) {
    const auto r = bed.once(bed.b, verb);
    EXPECT_EQ(r->code, 1) << verb;
    EXPECT_EQ(r->said, "the tunnel was started by another user\n") << verb;
    EXPECT_EQ(Bed::key(), key) << verb;
    EXPECT_EQ(Bed::record(), Bed::recordOf(bed.a)) << verb;
  }
  const auto down = bed.once(bed.b, "down");
  EXPECT_EQ(down->code, 0) << down->said;
  EXPECT_EQ(bed.state().text(), "nothing");

  // An administrator's own "quillory", made after the user's went: never the user's.
  upFor(bed.a);
  bed.quiet(true);
  const fs::path admin = bed.root() / "admin/quillory.conf";
  test::writeFile(admin, "[Interface]\nPrivateKey = " + trimmed(sh("wg genkey").output) +
                             "\nAddress = 10.99.0.1/32\n[Peer]\nPublicKey = " + trimmed(sh("wg genkey | wg pubkey").output) +
                             "\nAllowedIPs = 10.99.0.0/24\n");
  ::chmod(admin.c_str(), 0600);
  ASSERT_EQ(sh("ip link del dev quillory && wg-quick up " + sq(admin.string()) + " >/dev/null 2>&1").code, 0);
  bed.quiet(false);
  const unsigned index = ::if_nametoindex("quillory");
  const std::string adminKey = Bed::key();
  for (const User* user : {&bed.a, &bed.b}) {
    for (const char* verb : {"switch", "down", "up"}) {
      const auto r = bed.once(*user, verb);
      EXPECT_EQ(r->code, 1) << user->name << " " << verb;
      EXPECT_EQ(r->said, "the running tunnel was not started by Quillory\n") << user->name << " " << verb;
      EXPECT_EQ(::if_nametoindex("quillory"), index);
      EXPECT_EQ(Bed::key(), adminKey);
    }
  }
  bed.quiet(true);
  sh("wg-quick down " + sq(admin.string()) + " >/dev/null 2>&1");
}

// What the caller set for its own processes stays with it: an ignored SIGCHLD does not
// turn a failed up into a success, and wg-quick's tools get the system's limits and
// signal dispositions, not the caller's.
TEST_F(HelperAttack, TheCallersProcessStateStaysWithTheCaller) {
  if (!inside()) return;
  Bed::configure(bed.a, "[Interface]\nPrivateKey = not-a-key\nAddress = 10.66.7.2/32\n");
  auto r = bed.once(bed.a, "up", {.prelude = "trap '' CHLD"});
  EXPECT_NE(r->code, 0) << r->said;
  EXPECT_NE(r->said.find("Key is not the correct length or format"), std::string::npos) << r->said;
  EXPECT_EQ(bed.state().text(), "nothing");

  // Lowered hard limits come back only where root may raise them (CAP_SYS_RESOURCE, which
  // some containers' root lacks); soft ones always.
  const bool raise = (std::stoull(field("/proc/self/status", "CapEff"), nullptr, 16) >> CAP_SYS_RESOURCE & 1) != 0;
  const std::string which = raise ? "" : "-S ";
  fs::remove(bed.root() / "limits");
  Bed::configure(bed.a, Bed::plan());
  r = bed.once(bed.a, "up",
               {.prelude = "ulimit " + which + "-n 40; ulimit " + which + "-f 8; ulimit " + which + "-t 60; ulimit " +
                           which + "-s 256; trap '' INT HUP TERM USR1"});
  EXPECT_EQ(r->code, 0) << r->said;
  const fs::path seen = bed.root() / "limits";
  struct Expected {
    const char* limit;
    const char* soft;
    const char* hard;  // null: the bed's own
  };
  const Expected expected[] = {
      {"Max cpu time", "unlimited", raise ? "unlimited" : nullptr},
      {"Max file size", "unlimited", raise ? "unlimited" : nullptr},
      {"Max stack size", "8388608", raise ? "unlimited" : nullptr},
      {"Max core file size", "0", "0"},
      {"Max open files", "1024", raise ? "524288" : nullptr},
  };
  for (const Expected& e : expected) {
    const auto words = [&](const fs::path& file) {
      std::istringstream in(field(file, e.limit));
      std::string soft, hard;
      in >> soft >> hard;
      return std::pair{soft, hard};
    };
    EXPECT_EQ(words(seen).first, e.soft) << e.limit;
    EXPECT_EQ(words(seen).second, e.hard != nullptr ? e.hard : words("/proc/self/limits").second) << e.limit;
  }
  // The dispositions of a process root starts here, none of the caller's.
  EXPECT_EQ(field(seen, "SigIgn:"), field("/proc/self/status", "SigIgn:"));
  EXPECT_EQ(field(seen, "SigBlk:"), "0000000000000000");
}

}  // namespace
}  // namespace qy
