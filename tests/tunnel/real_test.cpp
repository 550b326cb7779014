// Real WireGuard: Debian's wg-quick and wireguard-go (or the kernel module) inside a network
// namespace the test makes and removes, so the host's interfaces, routes and DNS stay untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "scripted_runner.h"
#include "service/failures.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/helper.h"
#include "tunnel/linux.h"
#include "tunnel/parse.h"

namespace qy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInside = "QY_TUNNEL_NETNS";  // set in the run inside the namespace

// The resolvconf the run inside sees in wg-quick's search path. Whatever this machine has
// is hidden either way (the package test may install openresolv meanwhile).
enum class Resolver {
  none,     // as on a stock Debian 12
  shim,     // the test bed's, writing the namespace's own resolv.conf
  failing,  // the test bed's, failing with a message of its own
};

const std::string kResolverFails = "resolvconf: signature mismatch: /etc/resolv.conf";

// Counts what runs, and otherwise runs it.
class CountingRunner : public ProcessRunner {
public:
  Outcome run(const std::vector<std::string>& args) override {
    ran.push_back(args);
    return ProcessRunner::run(args);
  }
  std::vector<std::vector<std::string>> ran;
};

std::string selfPath() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).string();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Removes the namespace, whatever runs in it, and its /etc/netns folder, even after a failure.
class Namespace {
public:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  ~Namespace() {
    for (const std::string& pid : lines(run({"/sbin/ip", "netns", "pids", name_}).output)) {
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    }
    run({"/sbin/ip", "netns", "del", name_});
    std::error_code error;
    fs::remove_all(folder(), error);
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }
  fs::path folder() const { return fs::path("/etc/netns") / name_; }

private:
  std::string name_;
};

// Namespaces of earlier runs that were killed before they could clean up.
void sweepStale() {
  for (const std::string& line : lines(run({"/sbin/ip", "netns", "list"}).output)) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with("qy-tun-")) continue;
    const std::string pid = name.substr(7);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!fs::exists("/proc/" + pid)) Namespace stale(name);
  }
}

class RealWgQuick : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it makes a network namespace and runs wg-quick";
  }

  // True in the run inside the namespace; otherwise runs this test there and reports it.
  static bool inside(Resolver resolver = Resolver::shim) {
    if (std::getenv(kInside) != nullptr) return true;
    sweepStale();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = std::string(info->test_suite_name()) + "." + info->name();
    Namespace ns("qy-tun-" + std::to_string(::getpid()));
    const Outcome added = run({"/sbin/ip", "netns", "add", ns.name()});
    EXPECT_EQ(added.code, 0) << added.output;
    if (added.code != 0) return false;
    // ip netns exec mounts this over /etc/resolv.conf inside; wg-quick's DNS line lands here.
    test::writeFile(ns.folder() / "resolv.conf", "");
    run({"/sbin/ip", "-n", ns.name(), "link", "set", "lo", "up"});
    // Mounts made here stay in the mount namespace ip netns exec makes. wireguard-go keeps
    // its control socket at /run/wireguard/<name>.sock, which network namespaces share; a
    // private tmpfs there keeps other tunnels named quillory, in tests beside this one,
    // apart. Any resolvconf of the machine's is covered by an empty device; the test bed's
    // shim, when wanted, is laid over /usr/sbin, where wg-quick's fixed search path finds it.
    std::string setup =
        "mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 qy-tunnel-test /run/wireguard || exit 3\n"
        "for f in /usr/bin/resolvconf /bin/resolvconf /usr/sbin/resolvconf /sbin/resolvconf; do\n"
        "  if [ -e \"$f\" ]; then mount --bind /dev/null \"$f\" || exit 3; fi\n"
        "done\n";
    if (resolver != Resolver::none) {
      setup += "mount -t overlay qy-tunnel-shim -o lowerdir=" +
               sq(std::string(QY_SOURCE_DIR) + "/tools/bed/shim") + ":/usr/sbin /usr/sbin || exit 3\n";
    }
    std::vector<std::string> command{"/sbin/ip", "netns", "exec", ns.name(), "/bin/sh", "-c", setup + "exec \"$@\"",
                                     "sh", "/usr/bin/env", std::string(kInside) + "=" + ns.name(),
                                     "BED_RESOLV=" + (ns.folder() / "resolv.conf").string()};
    if (resolver == Resolver::failing) command.push_back("BED_RESOLV_FAIL=" + kResolverFails);
    command.push_back(selfPath());
    command.push_back("--gtest_filter=" + test);
    const Outcome inner = run(command);
    EXPECT_EQ(inner.code, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    return false;
  }

  // A tools folder, at a path that needs quoting, with WireGuard's own tools.
  static fs::path toolsFolder(const fs::path& root) {
    const fs::path bin = root / "tools $x 'q'";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/wg-quick", bin / "wg-quick");
    fs::create_symlink("/usr/bin/wg", bin / "wg");
    return bin;
  }

  static std::string configText(const std::string& extra = "") {
    const auto keys = lines(run({"/bin/sh", "-c", "wg genkey; wg genkey | wg pubkey"}).output);
    EXPECT_EQ(keys.size(), 2u);
    if (keys.size() != 2) return "";
    return "[Interface]\nPrivateKey = " + keys[0] + "\nAddress = 10.66.7.2/32\nDNS = 10.66.4.1\n" + extra +
           "\n[Peer]\nPublicKey = " + keys[1] +
           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:51820\nPersistentKeepalive = 25\n";
  }

  static std::string namespaceResolv() {
    return test::readFile(fs::path("/etc/netns") / std::getenv(kInside) / "resolv.conf");
  }

  static bool linkExists() { return run({"/sbin/ip", "link", "show", "dev", "quillory"}).code == 0; }
};

TEST_F(RealWgQuick, StartBringsUpQuilloryAndStopTakesItDown) {
  if (!inside()) return;
  ASSERT_EQ(::access("/usr/bin/wg-quick", X_OK), 0) << "wg-quick is not installed (Debian: wireguard-tools)";
  test::TempHome home("it's a $HOME dir");
  const fs::path bin = toolsFolder(home.root());
  const fs::path config = home.dataDir() / "quillory.conf";
  const std::string text = configText();
  ASSERT_FALSE(text.empty());

  WgQuickLinuxTunnel tunnel(processRunner(), {bin.string()});
  EXPECT_EQ(tunnel.missing(), "");
  EXPECT_FALSE(tunnel.up());
  try {
    tunnel.start(text);
  } catch (const std::exception& error) {
    FAIL() << "start: " << error.what();
  }
  EXPECT_TRUE(tunnel.up());
  EXPECT_NE(run({"/sbin/ip", "-4", "-o", "addr", "show", "dev", "quillory"}).output.find("inet 10.66.7.2/32"),
            std::string::npos);
  EXPECT_EQ(test::readFile(config), text);
  EXPECT_NE(namespaceResolv().find("nameserver 10.66.4.1"), std::string::npos);

  // Starting again over a tunnel that is up takes the old one down first.
  EXPECT_NO_THROW(tunnel.start(text));
  EXPECT_TRUE(tunnel.up());

  tunnel.stop();
  EXPECT_FALSE(tunnel.up());
  EXPECT_FALSE(linkExists());
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(namespaceResolv().find("10.66.4.1"), std::string::npos);

  // Stopping a tunnel that is not up reports nothing and leaves no file.
  EXPECT_NO_THROW(tunnel.stop());
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(RealWgQuick, TheChoiceTakesTheToolsAndForgetLeavesNothing) {
  if (!inside()) return;
  test::TempHome home;
  const fs::path bin = toolsFolder(home.root());
  const auto noDownload = [](const std::string&) { return http::Response{}; };
  LinuxTunnel tunnel(processRunner(), noDownload, "https://api.test", {bin.string()});
  EXPECT_TRUE(tunnel.wantsPlan());
  ASSERT_NO_THROW(tunnel.start(configText()));
  EXPECT_TRUE(tunnel.up());
  tunnel.forget();
  EXPECT_FALSE(tunnel.up());
  EXPECT_FALSE(linkExists());
  EXPECT_FALSE(fs::exists(home.dataDir() / "quillory.conf"));
}

TEST_F(RealWgQuick, ARejectedConfigurationRefusesWithWgQuicksFirstLineAndLeavesNothing) {
  if (!inside()) return;
  test::TempHome home;
  const fs::path bin = toolsFolder(home.root());
  const fs::path config = home.dataDir() / "quillory.conf";
  WgQuickLinuxTunnel tunnel(processRunner(), {bin.string()});

  // Refused while reading the file, before anything is made.
  try {
    tunnel.start(configText("SaveConfig = maybe\n"));
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), "wg-quick: `maybe' is neither true nor false");
  }
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(linkExists());

  // Refused after the interface was made: wg-quick undoes it, and the error is wg's, not
  // the steps wg-quick echoed before it.
  try {
    tunnel.start("[Interface]\nPrivateKey = not-a-key\nAddress = 10.66.7.2/32\n");
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), "Key is not the correct length or format: `not-a-key'");
  }
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(linkExists());
  EXPECT_FALSE(tunnel.up());
}

// A stock Debian 12 has no resolvconf: the path says so, and nothing runs.
TEST_F(RealWgQuick, WithoutResolvconfMissingSaysWhatToInstallAndNothingRuns) {
  if (!inside(Resolver::none)) return;
  ASSERT_EQ(::access("/usr/bin/wg-quick", X_OK), 0) << "wg-quick is not installed (Debian: wireguard-tools)";
  test::TempHome home;
  CountingRunner runner;
  const auto noDownload = [](const std::string&) { return http::Response{}; };
  LinuxTunnel tunnel(runner, noDownload, "https://api.test");
  const std::string sentence =
      "WireGuard's tools are here, but the tunnel also needs resolvconf to set its DNS. Run: sudo apt install "
      "openresolv. Then click the bead again.";
  EXPECT_EQ(tunnel.missing(), sentence);
  EXPECT_FALSE(tunnel.missingLink().empty());
  EXPECT_EQ(systemTunnel().missing(), sentence);  // the program's own, as the page asks it
  try {
    tunnel.start(configText());
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), sentence);
  }
  for (const auto& args : runner.ran) EXPECT_NE(args.at(0), "/bin/sh") << "wg-quick ran";
  EXPECT_FALSE(linkExists());
  EXPECT_FALSE(fs::exists(home.dataDir() / "quillory.conf"));
}

// resolvconf's own words are the error, not wg-quick's echo of the step before it.
TEST_F(RealWgQuick, AFailingResolvconfIsTheErrorTheUserSees) {
  if (!inside(Resolver::failing)) return;
  test::TempHome home;
  LinuxTunnel tunnel(processRunner(), [](const std::string&) { return http::Response{}; }, "https://api.test");
  ASSERT_EQ(tunnel.missing(), "");
  try {
    tunnel.start(configText());
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), kResolverFails);
    EXPECT_NE(std::string(refused.what()).rfind("[#]", 0), 0u);
  }
  EXPECT_FALSE(linkExists());
  EXPECT_FALSE(fs::exists(home.dataDir() / "quillory.conf"));
}

// The administrator helper's own work, as pkexec would start it for the caller root.
TEST_F(RealWgQuick, TheHelperBringsTheCallersTunnelUpAndDown) {
  if (!inside()) return;
  test::TempHome home;
  const fs::path run = home.root() / "run";
  WgQuickLinuxTunnel tunnel(processRunner(), {"/usr/bin"}, "");
  ASSERT_EQ(Bead::dataDir(), home.dataDir());  // made as the app makes it, mode 0700
  writePrivateFile(home.dataDir() / "quillory.conf", configText());
  // The helper hands wg-quick nothing of its environment; the bed's resolvconf shim learns
  // the namespace's file from a wrapper, as the only thing added.
  const fs::path wrapper = home.root() / "bin/wg-quick";
  test::writeFile(wrapper, "#!/bin/sh\nBED_RESOLV=" + sq(std::getenv("BED_RESOLV")) +
                               " exec /usr/bin/wg-quick \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const helper::Places places{wrapper, run, "quillory"};
  EXPECT_EQ(helper::serve("up", ::geteuid(), home.home(), places), 0);
  EXPECT_TRUE(tunnel.up());
  EXPECT_FALSE(fs::exists(run / "quillory.conf")) << "the copy with the key is gone";
  // Up again over the tunnel that is up: the old one goes down first.
  EXPECT_EQ(helper::serve("up", ::geteuid(), home.home(), places), 0);
  EXPECT_TRUE(tunnel.up());
  EXPECT_EQ(helper::serve("down", ::geteuid(), home.home(), places), 0);
  EXPECT_FALSE(tunnel.up());
  EXPECT_FALSE(linkExists());

  // A hook line never reaches wg-quick.
  writePrivateFile(home.dataDir() / "quillory.conf", configText("PostUp = ip link add qyhook type dummy\n"));
  EXPECT_EQ(helper::serve("up", ::geteuid(), home.home(), places), 1);
  EXPECT_FALSE(linkExists());
  EXPECT_NE(qy::run({"/sbin/ip", "link", "show", "dev", "qyhook"}).code, 0);
}

}  // namespace
}  // namespace qy
