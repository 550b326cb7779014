// Real WireGuard: Debian's wg-quick and wireguard-go (or the kernel module) inside a network
// namespace the test makes and removes, so the host's interfaces, routes and DNS stay untouched.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "pinger.h"
#include "scripted_runner.h"
#include "service/failures.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/helper.h"
#include "tunnel/linux.h"
#include "tunnel/parse.h"
#include "tunnel/switch.h"

namespace qy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInside = "QY_TUNNEL_NETNS";  // set in the run inside the namespace
constexpr const char* kFarSide = "QY_TUNNEL_FAR";   // the far side's folder, when there is one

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

// A private folder of the test's own, removed with it.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qy-tunnel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code error;
    if (!path.empty()) fs::remove_all(path, error);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  fs::path path;
};

// Namespaces of earlier runs that were killed before they could clean up.
void sweepStale() {
  for (const std::string& line : lines(run({"/sbin/ip", "netns", "list"}).output)) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with("qy-tun-") && !name.starts_with("qy-tsv-")) continue;
    const std::string pid = name.substr(7);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!fs::exists("/proc/" + pid)) Namespace stale(name);
  }
}

// The far side of a tunnel: a namespace of its own joined to the test's by a veth pair
// (192.0.2.2 here, 192.0.2.1 there, with 203.0.113.10 on its loopback behind the default
// route, as in the test bed), and two WireGuard servers in it (wireguard-go), each with a
// peer for one of two configurations of the client: "a" with 10.66.7.2 through the first
// server (port 51820, 10.66.4.1), "b" with a new private key, server and preshared key
// and 10.66.8.2 through the second (port 51821, 10.66.5.1). Both configurations and the
// keys' public halves are files in folder. Ends the servers and their sockets with it.
class FarSide {
public:
  FarSide(const std::string& suffix, fs::path folder) : ns_("qy-tsv-" + suffix), folder_(std::move(folder)) {
    servers_ = {"qys1-" + suffix, "qys2-" + suffix};
  }
  ~FarSide() {
    for (const std::string& server : servers_) {
      std::error_code error;
      fs::remove("/var/run/wireguard/" + server + ".sock", error);
    }
  }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  // Empty on success, else what failed.
  std::string make(const std::string& near) {
    const std::string far = ns_.name();
    const auto sh = [](const std::string& line) { return run({"/bin/sh", "-c", line}); };
    if (const Outcome o = run({"/sbin/ip", "netns", "add", far}); o.code != 0) return o.output;
    const std::string setup =
        "set -e\n"
        "ip -n " + near + " link add qyh type veth peer name qys netns " + far + "\n"
        "ip -n " + near + " addr add 192.0.2.2/24 dev qyh\n"
        "ip -n " + near + " link set qyh up\n"
        "ip -n " + near + " route add default via 192.0.2.1\n"
        "ip -n " + far + " link set lo up\n"
        "ip -n " + far + " addr add 203.0.113.10/32 dev lo\n"
        "ip -n " + far + " addr add 192.0.2.1/24 dev qys\n"
        "ip -n " + far + " link set qys up\n"
        "cd " + sq(folder_.string()) + "\n"
        "umask 077\n"
        "for k in s1 s2 a b; do wg genkey > $k.key; wg pubkey < $k.key > $k.pub; done\n"
        "wg genpsk > a.psk; wg genpsk > b.psk\n";
    if (const Outcome o = sh(setup); o.code != 0) return "setup: " + o.output;
    for (const std::string& server : servers_) {
      sh("setsid ip netns exec " + far + " env WG_PROCESS_FOREGROUND=1 wireguard-go " + server +
         " >/dev/null 2>&1 </dev/null &");
    }
    const std::string servers =
        "set -e\n"
        "cd " + sq(folder_.string()) + "\n"
        "for _ in $(seq 50); do [ -S /var/run/wireguard/" + servers_[0] + ".sock ] && [ -S /var/run/wireguard/" +
        servers_[1] + ".sock ] && break; sleep 0.1; done\n"
        "ip netns exec " + far + " wg set " + servers_[0] +
        " listen-port 51820 private-key s1.key peer $(cat a.pub) preshared-key a.psk allowed-ips 10.66.7.2/32\n"
        "ip netns exec " + far + " wg set " + servers_[1] +
        " listen-port 51821 private-key s2.key peer $(cat b.pub) preshared-key b.psk allowed-ips 10.66.8.2/32\n"
        "ip -n " + far + " addr add 10.66.4.1/32 dev " + servers_[0] + "\n"
        "ip -n " + far + " link set " + servers_[0] + " up\n"
        "ip -n " + far + " route add 10.66.7.2/32 dev " + servers_[0] + "\n"
        "ip -n " + far + " addr add 10.66.5.1/32 dev " + servers_[1] + "\n"
        "ip -n " + far + " link set " + servers_[1] + " up\n"
        "ip -n " + far + " route add 10.66.8.2/32 dev " + servers_[1] + "\n";
    if (const Outcome o = sh(servers); o.code != 0) return "servers: " + o.output;
    const auto key = [&](const std::string& name) {
      std::string text = test::readFile(folder_ / name);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    };
    const auto config = [&](const std::string& client, const std::string& server, const std::string& address,
                            const std::string& dns, const std::string& port) {
      return "[Interface]\nPrivateKey = " + key(client + ".key") + "\nAddress = " + address + "/32\nDNS = " + dns +
             "\n\n[Peer]\nPublicKey = " + key(server + ".pub") + "\nPresharedKey = " + key(client + ".psk") +
             "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:" + port + "\nPersistentKeepalive = 25\n";
    };
    writePrivateFile(folder_ / "a.conf", config("a", "s1", "10.66.7.2", "10.66.4.1", "51820"));
    writePrivateFile(folder_ / "b.conf", config("b", "s2", "10.66.8.2", "10.66.5.1", "51821"));
    return {};
  }

private:
  Namespace ns_;
  fs::path folder_;
  std::vector<std::string> servers_;
};

class RealWgQuick : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it makes a network namespace and runs wg-quick";
  }

  // True in the run inside the namespace; otherwise runs this test there and reports it.
  // With a far side, the namespace is joined to one (FarSide) named by kFarSide inside.
  static bool inside(Resolver resolver = Resolver::shim, bool farSide = false) {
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
    std::optional<Folder> farFolder;
    std::optional<FarSide> far;
    if (farSide) {
      farFolder.emplace();
      far.emplace(std::to_string(::getpid()), farFolder->path);
      const std::string failed = far->make(ns.name());
      EXPECT_EQ(failed, "");
      if (!failed.empty()) return false;
    }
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
    if (farFolder) command.push_back(std::string(kFarSide) + "=" + farFolder->path.string());
    command.push_back(selfPath());
    command.push_back("--gtest_filter=" + test);
    const Outcome inner = run(command);
    EXPECT_EQ(inner.code, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    // Figures measured inside, shown with this run's output.
    for (const std::string& line : lines(inner.output)) {
      if (line.starts_with("measured: ")) std::cout << line << '\n';
    }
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

// wg-quick down clears DNS only when its file lists it, and nothing when the interface is
// already gone: the app's own stop as root clears what up set either way.
TEST_F(RealWgQuick, StopClearsWhatUpSetWhateverTheFileSays) {
  if (!inside()) return;
  test::TempHome home;
  const fs::path bin = toolsFolder(home.root());
  const fs::path config = home.dataDir() / "quillory.conf";
  const bool nft = ::access("/usr/sbin/nft", X_OK) == 0;
  const auto firewall = [] {
    return run({"/usr/sbin/nft", "list", "table", "ip", "wg-quick-quillory"}).code == 0;
  };
  struct Case {
    const char* why;
    const char* before;  // run as root before the stop
  };
  const Case cases[] = {
      {"no file", ""},
      {"the interface already gone", "ip link del dev quillory"},
      {"no file and the interface gone", "ip link del dev quillory"},
  };
  WgQuickLinuxTunnel tunnel(processRunner(), {bin.string()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_NO_THROW(tunnel.start(configText()));
    ASSERT_NE(namespaceResolv().find("nameserver 10.66.4.1"), std::string::npos);
    if (nft) {
      ASSERT_TRUE(firewall());
    }
    if (std::string(c.why).starts_with("no file")) fs::remove(config);
    ASSERT_EQ(run({"/bin/sh", "-c", c.before}).code, 0);
    tunnel.stop();
    EXPECT_FALSE(linkExists());
    EXPECT_EQ(namespaceResolv().find("10.66.4.1"), std::string::npos) << namespaceResolv();
    if (nft) {
      EXPECT_FALSE(firewall());
    }
    EXPECT_FALSE(fs::exists(config));
  }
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
  // the namespace's file from a wrapper, as the only thing added. wg beside it, as installed.
  const fs::path wrapper = home.root() / "bin/wg-quick";
  test::writeFile(wrapper, "#!/bin/sh\nBED_RESOLV=" + sq(std::getenv("BED_RESOLV")) +
                               " exec /usr/bin/wg-quick \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  fs::create_symlink("/usr/bin/wg", home.root() / "bin/wg");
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


std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A file of the far side's (FarSide), inside.
std::string farText(const std::string& name) { return trimmed(test::readFile(fs::path(std::getenv(kFarSide)) / name)); }

std::string wgShow(const std::string& what) { return trimmed(run({"/usr/bin/wg", "show", "quillory", what}).output); }

std::string tunnelAddresses() { return run({"/sbin/ip", "-4", "-o", "addr", "show", "dev", "quillory"}).output; }

// wg-quick and resolvconf first on the helper's search path: the real ones, told where the
// namespace's resolv.conf is (the helper hands on nothing of its environment), and wg
// beside them. resolvconf fails while root/"resolvconf-fails" exists.
fs::path wrappers(const fs::path& root) {
  const fs::path bin = root / "bin";
  const std::string resolv = "BED_RESOLV=" + sq(std::getenv("BED_RESOLV"));
  test::writeFile(bin / "wg-quick", "#!/bin/sh\n" + resolv + " exec /usr/bin/wg-quick \"$@\"\n");
  test::writeFile(bin / "resolvconf", "#!/bin/sh\n[ -e " + sq((root / "resolvconf-fails").string()) +
                                          " ] && export BED_RESOLV_FAIL='resolvconf: cannot write'\n" + resolv +
                                          " exec /usr/sbin/resolvconf \"$@\"\n");
  fs::permissions(bin / "wg-quick", fs::perms::owner_all);
  fs::permissions(bin / "resolvconf", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/wg", bin / "wg");
  return bin;
}

// The running tunnel moves to a new private key, server, preshared key, address and DNS
// without being taken down, and traffic flows through the new server.
TEST_F(RealWgQuick, TheHelperSwitchesTheRunningTunnelInPlace) {
  if (!inside(Resolver::shim, true)) return;
  using namespace std::chrono_literals;
  const std::string far = "203.0.113.10";
  test::TempHome home;
  const fs::path bin = wrappers(home.root());
  const helper::Places places{bin / "wg-quick", home.root() / "run", "quillory"};
  const fs::path config = home.dataDir() / "quillory.conf";
  const auto serve = [&](const std::string& verb) { return helper::serve(verb, ::geteuid(), home.home(), places); };
  ASSERT_EQ(Bead::dataDir(), home.dataDir());  // made as the app makes it, mode 0700
  writePrivateFile(config, test::readFile(fs::path(std::getenv(kFarSide)) / "a.conf"));
  ASSERT_EQ(serve("up"), 0);
  const unsigned index = ::if_nametoindex("quillory");
  const std::string mark = wgShow("fwmark");
  const std::string port = wgShow("listen-port");
  ASSERT_GT(test::ping(far, 5, 50ms).answered, 0) << "no traffic through the first server";

  // Ten pings a second through the tunnel across the switch.
  test::Pings across;
  std::thread pinger([&] { across = test::ping(far, 40, 100ms); });
  std::this_thread::sleep_for(1500ms);
  writePrivateFile(config, test::readFile(fs::path(std::getenv(kFarSide)) / "b.conf"));
  testing::internal::CaptureStderr();
  const int switched = serve("switch");
  const std::string said = testing::internal::GetCapturedStderr();
  pinger.join();
  std::string lost;
  for (const int sequence : across.lost) lost += " " + std::to_string(sequence);
  std::cout << "measured: " << across.lost.size() << " of " << across.sent
            << " pings lost across a switch, 10 a second (lost:" << (lost.empty() ? " none" : lost) << ")\n";
  ASSERT_EQ(switched, 0) << said;
  EXPECT_EQ(said, "");

  const auto isB = [&] {
    EXPECT_EQ(::if_nametoindex("quillory"), index) << "the interface was made again";
    const std::string addresses = tunnelAddresses();
    EXPECT_NE(addresses.find("inet 10.66.8.2/32"), std::string::npos) << addresses;
    EXPECT_EQ(addresses.find("10.66.7.2"), std::string::npos) << addresses;
    EXPECT_EQ(wgShow("public-key"), farText("b.pub"));
    EXPECT_EQ(wgShow("preshared-keys"), farText("s2.pub") + "\t" + farText("b.psk"));  // the one peer
    EXPECT_EQ(wgShow("endpoints"), farText("s2.pub") + "\t192.0.2.1:51821");
    EXPECT_EQ(wgShow("fwmark"), mark);
    EXPECT_EQ(wgShow("listen-port"), port);
    const std::string resolv = namespaceResolv();
    EXPECT_NE(resolv.find("nameserver 10.66.5.1"), std::string::npos) << resolv;
    EXPECT_EQ(resolv.find("10.66.4.1"), std::string::npos) << resolv;
    if (::access("/usr/sbin/nft", X_OK) == 0) {
      const std::string rules = run({"/usr/sbin/nft", "list", "chain", "ip", "wg-quick-quillory", "preraw"}).output;
      EXPECT_NE(rules.find("ip daddr 10.66.8.2 "), std::string::npos) << rules;
      EXPECT_EQ(rules.find("10.66.7.2"), std::string::npos) << rules;
    }
    EXPECT_GT(test::ping(far, 5, 50ms).answered, 0) << "no traffic through the new server";
  };
  {
    SCOPED_TRACE("switched");
    isB();
  }

  // A step that fails puts back what ran: here resolvconf, the last step.
  test::writeFile(home.root() / "resolvconf-fails", "");
  writePrivateFile(config, test::readFile(fs::path(std::getenv(kFarSide)) / "a.conf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("switch"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the tunnel's DNS could not be set: resolvconf: cannot write\n");
  {
    SCOPED_TRACE("put back");
    isB();
  }
  fs::remove(home.root() / "resolvconf-fails");

  EXPECT_EQ(serve("down"), 0);
  EXPECT_FALSE(linkExists());
  EXPECT_EQ(namespaceResolv().find("10.66.5.1"), std::string::npos);
}

// No tunnel: the script says so, and so does the helper, without running it.
TEST_F(RealWgQuick, TheSwitchNeedsATunnelUp) {
  if (!inside()) return;
  test::TempHome home;
  const fs::path bin = wrappers(home.root());
  const fs::path config = home.dataDir() / "quillory.conf";
  ASSERT_EQ(Bead::dataDir(), home.dataDir());
  writePrivateFile(config, configText());
  const Outcome script = run({"/usr/bin/env", "-i", "PATH=" + bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin",
                              "/bin/sh", "-c", kSwitchScript, "sh", config.string()});
  EXPECT_EQ(script.code, 1);
  EXPECT_EQ(script.output, "the tunnel is not up\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(helper::serve("switch", ::geteuid(), home.home(), {bin / "wg-quick", home.root() / "run", "quillory"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the tunnel is not up\n");
  EXPECT_FALSE(linkExists());
}

}  // namespace
}  // namespace qy
