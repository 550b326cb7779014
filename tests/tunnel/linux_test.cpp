// The Linux tunnels: wg-quick as root or through pkexec, NetworkManager, and the choice.
#include "tunnel/linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "scripted_runner.h"
#include "service/failures.h"
#include "tunnel/switch.h"

namespace qy {
namespace {

using test::Args;
namespace fs = std::filesystem;

// What missing() says for each set of absent Debian packages.
const std::string kTools =
    "The tunnel runs on WireGuard's own tools, which are not on this computer yet. Run: sudo apt install ";
// Every message about missing packages ends with this text, so each expected string below is
// kTools or its own opening, the package names, then kThen. kTools already ends with a space,
// which lets the first package name follow directly.
const std::string kThen = ". Then click the bead again.";
const std::string kInstall = kTools + "wireguard-tools openresolv" + kThen;  // as root, on a bare machine
const std::string kNoResolvconf =
    "WireGuard's tools are here, but the tunnel also needs resolvconf to set its DNS. Run: sudo apt install "
    "openresolv" + kThen;
const std::string kNoAgent = "no password dialog could be shown, as no polkit authentication agent runs on this desktop";
// Whether this program counts as installed is decided by runner.executables alone, as the tests
// insert and erase the path there.
const std::string kHelper = "/usr/lib/quillory/quillory-tunnel";
const std::string kUnreachable = "NetworkManager could not reach the tunnel's server from this network";
// The fixture compares these argument lists whole. If the tunnel drops or reorders a flag, the
// call falls through to the general nmcli answer with empty output, and the counts and call lists
// below stop matching.
const Args kNames{"/usr/bin/nmcli", "-t", "-f", "NAME", "connection", "show"};
const Args kState{"/usr/bin/nmcli", "-t", "-f", "GENERAL.STATE", "connection", "show", "Quillory"};
// With --wait 0 nmcli returns without waiting for the activation to finish, so success here proves
// nothing about the tunnel. That is why the tunnel has to poll kState afterwards.
const Args kUp{"/usr/bin/nmcli", "--wait", "0", "connection", "up", "Quillory"};
const Args kDown{"/usr/bin/nmcli", "connection", "down", "Quillory"};
const std::vector<InterfaceAddress> kOurs{{"lo", "127.0.0.1"}, {"quillory", "10.66.3.9"}};

// Gives the permission bits of a file, or -1 when stat fails, so a missing file can never equal an
// expected mode. The mask drops the file type but keeps setuid, setgid and sticky: a regular file
// with st_mode 0100600 gives 0600.
int modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Shared ground for the wg-quick, NetworkManager and choice tests: a temporary home, a runner that
// records calls instead of starting programs, and fields that hold the pretended system's answers.
// A test changes the fields and then calls the tunnel.
class LinuxPaths : public ::testing::Test {
protected:
  LinuxPaths() {
    // The lambda captures this and reads the fields at each call, so a test may change names,
    // states or admin after the tunnel has been built. The exact matches for kNames and kState
    // must stay ahead of the general nmcli branch, which would otherwise answer them with empty
    // output.
    runner.respond = [this](const Args& a) -> Outcome {
      if (a == kNames) return {0, names};
      if (a == kState) {
        // Successive queries walk through states and then repeat the last entry. With one entry,
        // queries 0, 1 and 2 all read index 0. The vector must not be empty, because size() - 1
        // would wrap round and the index would run past the end.
        const std::string& state = states[std::min(stateAsked, states.size() - 1)];
        ++stateAsked;
        return {0, state};
      }
      // The remaining nmcli calls, up and down, report success whatever the state is, so a
      // connection that fails to come up shows only through kState.
      if (a[0] == "/usr/bin/nmcli") return {0, ""};
      if (a[0] == "/bin/sh" || a[0] == "/usr/bin/pkexec") {
        configSeenByAdmin = fs::exists(config()) ? test::readFile(config()) : "<none>";
        return admin;
      }
      return {};
    };
  }

  // Stands in for the download. It notes each address and returns the value that download has at
  // that moment, so a test can change the response between two starts on the same tunnel. The
  // returned function refers to the fixture and must not outlive it.
  Fetch fetch() {
    return [this](const std::string& url) {
      fetched.push_back(url);
      return download;
    };
  }
  // WireGuard's tools in folder, and what wg-quick itself needs beside them.
  void tools(const std::string& folder) {
    // These calls add to the set and never clear it, so a test that moves the tools or takes them
    // away has to reset runner.executables itself. resolvconf and pkexec go to their fixed places
    // whichever folder is given.
    runner.executables.insert(folder + "/wg-quick");
    runner.executables.insert(folder + "/wg");
    runner.executables.insert("/usr/sbin/resolvconf");
    runner.executables.insert("/usr/bin/pkexec");
  }
  // The wg-quick configuration and the NetworkManager profile differ only in the case of their
  // first letter, so they are two files only on a case-sensitive file system.
  fs::path config() const { return home.dataDir() / "quillory.conf"; }
  fs::path profile() const { return home.dataDir() / "Quillory.conf"; }
  // stale: an interface named quillory is there, to be taken down first.
  std::string upCommand(const std::string& bin, bool stale = false) const {
    // Plain single quotes are enough for the fixture's own home path. A path that itself holds a
    // quote needs the escaping that sq() does, which the real-shell test further down covers.
    const std::string f = "'" + config().string() + "'";
    // The tools folder leads PATH, followed by a fixed list, so the caller's own PATH plays no
    // part. The stale down is joined with a semicolon and its output thrown away, so its failure
    // neither stops the up nor reaches the message. The final 2>&1 puts wg-quick's errors into the
    // output from which the refusal is taken.
    return "PATH='" + bin + "':/usr/bin:/bin:/usr/sbin:/sbin; " +
           (stale ? "wg-quick down " + f + " >/dev/null 2>&1; " : std::string()) + "wg-quick up " + f + " 2>&1";
  }
  std::string downCommand(const std::string& bin) const {
    // kClearScript starts on a new line instead of after &&, so it runs even when the down fails.
    return "PATH='" + bin + "':/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down '" + config().string() + "' 2>&1\n" +
           kClearScript;
  }

  test::TempHome home;
  test::ScriptedRunner runner;
  std::string names = "Wired connection 1\nlo\n";
  std::vector<std::string> states{""};  // nmcli prints no state for an inactive connection
  // Counts kState answers over the whole test and is not reset when states is replaced. That does
  // no harm while the replacement has a single entry, because the index is clamped to the last
  // one.
  std::size_t stateAsked = 0;
  // Answers both the direct shell and pkexec, so one field sets the exit code and output for root
  // and for an ordinary user.
  Outcome admin{0, ""};
  std::string configSeenByAdmin;
  http::Response download{200, "[Interface]\nPrivateKey = from-the-service\n"};
  std::vector<std::string> fetched;
};

// ---------------------------------------------------------------- wg-quick

using WgQuickLinux = LinuxPaths;

// As root there is no pkexec in front of the shell. The configuration stays in place after a
// successful start and is readable by its owner alone, since it carries the private key.
TEST_F(WgQuickLinux, StartAsRootRunsTheShellDirectly) {
  tools("/usr/bin");
  WgQuickLinuxTunnel tunnel(runner);
  tunnel.start("[Interface]\nPrivateKey = k\n");
  EXPECT_EQ(runner.calls, (std::vector<Args>{{"/bin/sh", "-c", upCommand("/usr/bin")}}));
  EXPECT_EQ(configSeenByAdmin, "[Interface]\nPrivateKey = k\n");
  EXPECT_EQ(modeOf(config()), 0600);

  // A tunnel of the same name still there goes down first.
  runner.interfaces = {"quillory"};
  // Clearing the calls leaves only the second start in the list. The sole difference from the
  // first command line is then the down caused by the quillory interface.
  runner.calls.clear();
  tunnel.start("[Interface]\nPrivateKey = k\n");
  EXPECT_EQ(runner.calls, (std::vector<Args>{{"/bin/sh", "-c", upCommand("/usr/bin", true)}}));
}

// Covers how the output of a failed start becomes one sentence. A dismissed dialog and a missing
// agent have fixed texts. Otherwise the answer is the first line said after the last "[#]" step
// that spoke, and a general sentence when nothing useful was said.
TEST_F(WgQuickLinux, StartAsAUserAsksPkexecAndReadsItsRefusals) {
  tools("/usr/local/bin");
  runner.isRoot = false;
  struct Case {
    Outcome admin;
    std::string message;
  };
  // Exit code 126 alone does not decide: it takes the dismissal text as well. In the long row
  // three steps speak, namely wireguard-go with its box, the address step and resolvconf, and the
  // last of them wins. In the key row that last step says two lines, and the first of the two is
  // the one reported.
  const Case cases[] = {
      {{126, "Error executing command as another user: Request dismissed\n"}, "the password was not given"},
      // The command's own 126 is not a dismissed dialog.
      {{126, "/bin/sh: 1: wg-quick: Permission denied\n"}, "/bin/sh: 1: wg-quick: Permission denied"},
      {{-1, "Error executing command as another user: No authentication agent found.\n"}, kNoAgent},
      {{-1, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n"},
       "Error executing command as another user: Not authorized"},
      // wg-quick's own progress lines come before the error.
      {{1, "[#] ip link add quillory type wireguard\nRTNETLINK answers: Operation not supported\n"},
       "RTNETLINK answers: Operation not supported"},
      // What wireguard-go says of itself, and a step that spoke and went on, come first.
      {{1,
        "[#] ip link add quillory type wireguard\nError: Unknown device type.\n"
        "[!] Missing WireGuard kernel module. Falling back to slow userspace implementation.\n"
        "[#] wireguard-go quillory\n"
        "\u250c\u2500\u2500\u2510\n\u2502   Running wireguard-go is not required because this  \u2502\n"
        "\u2514\u2500\u2500\u2518\n"
        "[#] wg setconf quillory /dev/fd/63\n[#] ip -4 address add 10.66.7.2/32 dev quillory\n"
        "RTNETLINK answers: Network is unreachable\n[#] ip link set mtu 1420 up dev quillory\n"
        "[#] resolvconf -a quillory -m 0 -x\nresolvconf: signature mismatch: /etc/resolv.conf\n"
        "[#] ip link delete dev quillory\n"},
       "resolvconf: signature mismatch: /etc/resolv.conf"},
      {{1,
        "[#] wireguard-go quillory\n\u250c\u2500\u2510\n\u2514\u2500\u2518\n[#] wg setconf quillory /dev/fd/63\n"
        "Key is not the correct length or format: `not-a-key'\nConfiguration parsing error\n"
        "[#] ip link delete dev quillory\n"},
       "Key is not the correct length or format: `not-a-key'"},
      // As wg-quick speaks without the kernel module: ip's complaint is what it fell back from.
      {{1,
        "[#] ip link add quillory type wireguard\nError: Unknown device type.\n"
        "[!] Missing WireGuard kernel module. Falling back to slow userspace implementation.\n"
        "[#] wireguard-go quillory\n[#] resolvconf -a tun.quillory -m 0 -x\n"
        "resolvconf: signature mismatch: /etc/resolv.conf\n[#] ip link delete dev quillory\n"},
       "resolvconf: signature mismatch: /etc/resolv.conf"},
      {{1,
        "[#] ip link add quillory type wireguard\nError: Unknown device type.\n"
        "[!] Missing WireGuard kernel module. Falling back to slow userspace implementation.\n"
        "[#] wireguard-go quillory\n"},
       "WireGuard did not start the tunnel"},
      {{1, "[#] ip link add quillory type wireguard\n[#] ip link delete dev quillory\n"},
       "WireGuard did not start the tunnel"},
      {{1, ""}, "WireGuard did not start the tunnel"},
  };
  for (const Case& c : cases) {
    admin = c.admin;
    runner.calls.clear();
    // The empty third argument means no installed helper, so each case goes through pkexec and the
    // shell.
    WgQuickLinuxTunnel tunnel(runner, WgQuickLinuxTunnel::defaultFolders(), "");
    try {
      tunnel.start("[Interface]\n");
      // Reached only if start returns normally. The test then goes on to the next case, while an
      // exception of another type would escape the catch and fail the whole test.
      ADD_FAILURE() << "no failure for " << c.admin.output;
    } catch (const servers::Refused& refused) {
      EXPECT_EQ(std::string(refused.what()), c.message);
    }
    // The command line is the same for every outcome, since the outcome is known only afterwards.
    // With --disable-internal-agent pkexec does not register its own text-mode agent, so a desktop
    // without an agent gives an error instead of a prompt on a terminal.
    EXPECT_EQ(runner.calls, (std::vector<Args>{{"/usr/bin/pkexec", "--disable-internal-agent", "/bin/sh", "-c",
                                                upCommand("/usr/local/bin")}}));
    // A failed start must not leave the private key on disk.
    EXPECT_FALSE(fs::exists(config()));
  }
}

// The helper receives just the word up or down, neither a path nor shell text. It is therefore
// usable only when the data folder belongs to the account's own home, where it can find the
// configuration by itself.
TEST_F(WgQuickLinux, AsAUserTheInstalledHelperRunsWhenItFindsTheConfiguration) {
  tools("/usr/bin");
  runner.isRoot = false;
  // The runner's idea of the account's home is set to the temporary one, which makes the data
  // folder lie where the helper would look. Without this the tunnel falls back to the shell.
  runner.home = home.home().string();
  runner.executables.insert(kHelper);
  const Args helperUp{"/usr/bin/pkexec", "--disable-internal-agent", kHelper, "up"};
  const Args helperDown{"/usr/bin/pkexec", "--disable-internal-agent", kHelper, "down"};
  const Args shellUp{"/usr/bin/pkexec", "--disable-internal-agent", "/bin/sh", "-c", upCommand("/usr/bin")};
  {
    WgQuickLinuxTunnel tunnel(runner, WgQuickLinuxTunnel::defaultFolders(), kHelper);
    tunnel.start("[Interface]\nPrivateKey = k\n");
    // The file was already written when pkexec ran, which the helper depends on because the
    // configuration is not passed to it.
    EXPECT_EQ(configSeenByAdmin, "[Interface]\nPrivateKey = k\n");
    tunnel.stop();
    EXPECT_EQ(runner.calls, (std::vector<Args>{helperUp, helperDown}));
    EXPECT_FALSE(fs::exists(config()));
  }
  struct Case {
    const char* why;
    std::string helper;
    std::string accountHome;
    bool installed;
  };
  // Each row breaks one of the conditions for using the helper and keeps the others: no helper
  // path given, a home that does not match, and a path with no program behind it. In each case the
  // pkexec shell takes over.
  const Case shells[] = {
      {"run from a build folder", "", home.home().string(), true},
      {"the data folder is not the account's own (XDG_DATA_HOME, another HOME)", kHelper, "/home/someone", true},
      {"the helper is not where the build put it", kHelper, home.home().string(), false},
  };
  for (const Case& c : shells) {
    runner.calls.clear();
    runner.home = c.accountHome;
    // The erase lasts beyond its own turn of the loop, so this row has to stay last. A row after
    // it would find no helper for the wrong reason. The root part below inserts the path again.
    if (!c.installed) runner.executables.erase(kHelper);
    WgQuickLinuxTunnel tunnel(runner, WgQuickLinuxTunnel::defaultFolders(), c.helper);
    tunnel.start("[Interface]\n");
    EXPECT_EQ(runner.calls, (std::vector<Args>{shellUp})) << c.why;
  }
  // Root needs no one's permission.
  runner.isRoot = true;
  // Home and helper are put back, so the earlier conditions for the helper hold again and being
  // root is the only reason left for the plain shell.
  runner.home = home.home().string();
  runner.executables.insert(kHelper);
  runner.calls.clear();
  WgQuickLinuxTunnel tunnel(runner, WgQuickLinuxTunnel::defaultFolders(), kHelper);
  tunnel.start("[Interface]\n");
  EXPECT_EQ(runner.calls, (std::vector<Args>{{"/bin/sh", "-c", upCommand("/usr/bin")}}));
}

// Packages are named in a fixed order: wireguard-tools, openresolv, pkexec. An ordinary user needs
// pkexec and root does not. The opening of the sentence depends on whether WireGuard's tools were
// found, and the link follows the first package named.
TEST_F(WgQuickLinux, MissingNamesExactlyThePackagesToInstall) {
  struct Case {
    std::vector<std::string> executables;
    bool isRoot;
    std::string message;  // empty: nothing missing
    std::string first;    // the package the link leads to
  };
  const std::string wg = "/usr/bin/wg-quick", wgBin = "/usr/bin/wg";
  // The last row has wg-quick but not wg, and wireguard-tools is still named, because half of the
  // pair counts as none. The resolvconf rows try each folder of the fixed search path, and the
  // /usr/local ones must not satisfy it.
  const Case cases[] = {
      {{wg, wgBin, "/usr/sbin/resolvconf"}, true, "", ""},
      {{wg, wgBin, "/sbin/resolvconf", "/usr/bin/pkexec"}, false, "", ""},
      {{wg, wgBin, "/bin/resolvconf"}, true, "", ""},
      {{wg, wgBin, "/usr/bin/resolvconf"}, true, "", ""},  // systemd-resolved's
      {{wg, wgBin}, true, kNoResolvconf, "openresolv"},
      // Only wg-quick's own search path counts.
      {{wg, wgBin, "/usr/local/bin/resolvconf", "/usr/local/sbin/resolvconf"}, true, kNoResolvconf, "openresolv"},
      {{wg, wgBin, "/usr/sbin/resolvconf"}, false,
       "WireGuard's tools are here, but the tunnel also needs pkexec to ask for your password. Run: sudo apt "
       "install pkexec" + kThen,
       "pkexec"},
      {{wg, wgBin, "/usr/bin/pkexec"}, false, kNoResolvconf, "openresolv"},
      {{wg, wgBin}, false,
       "WireGuard's tools are here, but the tunnel also needs resolvconf to set its DNS and pkexec to ask for your "
       "password. Run: sudo apt install openresolv pkexec" + kThen,
       "openresolv"},
      {{}, true, kInstall, "wireguard-tools"},
      {{"/usr/sbin/resolvconf"}, true, kTools + "wireguard-tools" + kThen, "wireguard-tools"},
      {{}, false, kTools + "wireguard-tools openresolv pkexec" + kThen, "wireguard-tools"},
      {{"/usr/bin/pkexec", wg}, false, kTools + "wireguard-tools openresolv" + kThen, "wireguard-tools"},
  };
  // The link is the first missing package's page, beside wireguard-tools' on the site.
  const std::string site = QY_PACKAGE_SITE;
  // Turns the address of the wireguard-tools page into the common prefix of all package pages: a
  // value ending in "/stable/wireguard-tools" keeps everything up to and including "/stable/". If
  // the site ends otherwise, pages is empty and only the check that a link exists remains.
  const std::string pages = site.ends_with("/wireguard-tools") ? site.substr(0, site.rfind('/') + 1) : "";
  for (const Case& c : cases) {
    // The set is replaced as a whole instead of filled through tools(), which would add resolvconf
    // and pkexec and hide what the row leaves out.
    runner.executables = {c.executables.begin(), c.executables.end()};
    runner.isRoot = c.isRoot;
    runner.calls.clear();
    WgQuickLinuxTunnel tunnel(runner);
    EXPECT_EQ(tunnel.missing(), c.message) << ::testing::PrintToString(c.executables) << " root " << c.isRoot;
    // Both empty or both not, at any one moment.
    EXPECT_EQ(tunnel.missingLink().empty(), c.message.empty());
    // With nothing missing, start would go ahead and run, so the refusal checks below do not
    // apply.
    if (c.message.empty()) continue;
    if (!pages.empty()) {
      EXPECT_EQ(tunnel.missingLink(), pages + c.first);
    }
    // Whatever vanished since the page asked, nothing runs and no key is written.
    try {
      // start makes the same check again by itself. It has to refuse before the key is written and
      // before any command runs, with the same words as missing().
      tunnel.start("[Interface]\nPrivateKey = k\n");
      ADD_FAILURE() << "no failure";
    } catch (const servers::Refused& refused) {
      EXPECT_EQ(std::string(refused.what()), c.message);
    }
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_FALSE(fs::exists(config()));
  }
}

// wg-quick and wg must stand in the same folder, and /usr/bin is tried before /usr/local/bin. An
// incomplete pair in the first folder does not stop the search, as the second row shows, but
// halves from two folders are not combined.
TEST_F(WgQuickLinux, FindsTheToolsFolderInOrder) {
  struct Case {
    std::vector<std::string> executables;
    std::string bin;
  };
  const Case cases[] = {
      {{"/usr/bin/wg-quick", "/usr/bin/wg", "/usr/local/bin/wg-quick", "/usr/local/bin/wg"}, "/usr/bin"},
      {{"/usr/bin/wg-quick", "/usr/local/bin/wg-quick", "/usr/local/bin/wg"}, "/usr/local/bin"},
      {{"/usr/bin/wg-quick", "/usr/local/bin/wg"}, ""},
      {{"/usr/bin/wg-quick", "/usr/bin/wireguard-go"}, ""},
  };
  for (const Case& c : cases) {
    runner.executables = {c.executables.begin(), c.executables.end()};
    // With resolvconf there and the runner as root, the WireGuard pair alone decides the result.
    runner.executables.insert("/usr/sbin/resolvconf");
    runner.calls.clear();
    WgQuickLinuxTunnel tunnel(runner);
    if (c.bin.empty()) {
      EXPECT_EQ(tunnel.missing(), kTools + "wireguard-tools" + kThen);
      EXPECT_THROW(tunnel.start("x"), servers::Refused);
      EXPECT_TRUE(runner.calls.empty()) << "no command line with an empty tools folder";
      continue;
    }
    EXPECT_EQ(tunnel.missing(), "");
    tunnel.start("x");
    // Index 2 is the shell text after /bin/sh and -c. Using at() turns a missing call into an
    // exception instead of an undefined read.
    EXPECT_EQ(runner.calls.at(0).at(2), upCommand(c.bin));
  }
}

// Three situations in turn. With no configuration a bare header is written, since wg-quick down
// needs a file to work on. An existing one is used as it stands. Without tools nothing runs and
// the file is left alone.
TEST_F(WgQuickLinux, StopWritesABareHeaderWhenNeededAndShredsTheConfig) {
  tools("/usr/bin");
  WgQuickLinuxTunnel tunnel(runner);
  tunnel.stop();
  EXPECT_EQ(runner.calls, (std::vector<Args>{{"/bin/sh", "-c", downCommand("/usr/bin")}}));
  EXPECT_EQ(configSeenByAdmin, "[Interface]\n");
  EXPECT_FALSE(fs::exists(config()));

  test::writeFile(config(), "[Interface]\nPrivateKey = k\n");
  // The down now fails, as it does when the interface is already gone. forget must neither throw
  // nor keep the file because of that.
  admin = {1, "wg-quick: `quillory' is not a WireGuard interface\n"};
  EXPECT_NO_THROW(tunnel.forget());
  EXPECT_EQ(configSeenByAdmin, "[Interface]\nPrivateKey = k\n");
  EXPECT_FALSE(fs::exists(config()));

  runner.executables.clear();
  runner.calls.clear();
  test::writeFile(config(), "kept");
  tunnel.stop();
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(test::readFile(config()), "kept");
}

TEST_F(WgQuickLinux, UpReadsTheSystemsAddresses) {
  WgQuickLinuxTunnel tunnel(runner);
  const struct {
    std::vector<InterfaceAddress> addresses;
    bool up;
  } cases[] = {
      {kOurs, true},
      {{{"wg0", "10.66.3.9"}}, false},                     // another interface
      {{{"quillory", "10.67.3.9"}}, false},                // outside 10.66.0.0/16
      {{{"quillory", "110.66.3.9"}, {"lo", "127.0.0.1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    runner.addresses = c.addresses;
    EXPECT_EQ(tunnel.up(), c.up) << (c.addresses.empty() ? "none" : c.addresses[0].address);
  }
  EXPECT_TRUE(runner.calls.empty()) << "read in-process, no tool started";
}

// The real shell with stand-in tools in a folder and a HOME whose names need quoting.
TEST(WgQuickLinuxShell, OddHomeAndToolsFolderStillMakeAWorkingCommandLine) {
  // The name holds a single quote, spaces and a dollar sign. With wrong quoting the shell would
  // end the string early, split the path or expand HOME.
  test::TempHome home("it's a $HOME dir");
  const fs::path bin = home.root() / "tools 'n' $PATH";
  const fs::path log = home.root() / "wg-quick.log";
  const fs::path config = home.dataDir() / "quillory.conf";
  fs::create_directories(bin);
  test::writeFile(bin / "wg-quick",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                      sq(log.string()) +
                      "\n"
                      "[ \"$1\" = up ] && [ -n \"$QY_FAIL\" ] && { echo \"$QY_FAIL\"; echo more; exit 1; }\n"
                      "exit 0\n");
  // An empty script is enough, because the search for the tools folder only asks whether wg is
  // there and executable.
  test::writeFile(bin / "wg", "#!/bin/sh\n");
  // What the clearing after a down runs, so that none of this machine's is touched: no
  // interface, no firewall rules, and a resolvconf that records what it was asked.
  test::writeFile(bin / "ip", "#!/bin/sh\nexit 1\n");
  test::writeFile(bin / "resolvconf", "#!/bin/sh\n{ echo resolvconf; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> " +
                                          sq(log.string()) + "\n");
  for (const char* tool : {"nft", "iptables-save", "ip6tables-save", "iptables-restore", "ip6tables-restore"}) {
    test::writeFile(bin / tool, "#!/bin/sh\n");
  }
  // Gives the scripts their execute bit. It has to come after all of them are written and before
  // the first lookup, or the folder would not count as holding the tools.
  for (const fs::directory_entry& tool : fs::directory_iterator(bin)) fs::permissions(tool, fs::perms::owner_all);

  // Commands really run here, while the named resolvconf and the quillory interface are only
  // claimed. The claimed interface is what makes start send a down first, seen as the first entry
  // in the log.
  test::RealRunnerAs runner(true, {"/usr/sbin/resolvconf"}, {"quillory"});
  // The first folder does not exist, so the tools are found only if the search moves on to the
  // second.
  WgQuickLinuxTunnel tunnel(runner, {"/nonexistent", bin.string()});
  EXPECT_EQ(tunnel.missing(), "");
  tunnel.start("[Interface]\n");
  EXPECT_EQ(test::readFile(log), "down\n" + config.string() + "\nup\n" + config.string() + "\n");
  EXPECT_EQ(test::readFile(config), "[Interface]\n");
  fs::remove(log);
  tunnel.stop();
  // The lines after the down come from kClearScript, which asks resolvconf to drop the DNS entry
  // of quillory. They also show that the script finds its programs through the same PATH.
  EXPECT_EQ(test::readFile(log), "down\n" + config.string() + "\nresolvconf\n-d\nquillory\n-f\n");
  EXPECT_FALSE(fs::exists(config));

  ::setenv("QY_FAIL", "wg-quick: `x' is neither true nor false", 1);
  try {
    // The failing up prints the text of QY_FAIL and then "more", and only the first line may reach
    // the message. The backtick and quote in it must pass through unchanged.
    tunnel.start("[Interface]\n");
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), "wg-quick: `x' is neither true nor false");
  }
  ::unsetenv("QY_FAIL");
  EXPECT_FALSE(fs::exists(config));
}

// ---------------------------------------------------------------- NetworkManager

class BuiltInLinux : public LinuxPaths {
protected:
  // The base class is built first, so runner exists when the tunnel takes it. Adding nmcli after
  // the tunnel is built is enough, because the tunnel looks for it at each call.
  BuiltInLinux() : tunnel(runner, fetch(), "https://api.test") { runner.executables.insert("/usr/bin/nmcli"); }
  BuiltInLinuxTunnel tunnel;
};

TEST_F(BuiltInLinux, ActivatedAtTheFirstQueryReturnsWithoutSleeping) {
  names = "Wired connection 1\nQuillory\n";
  states = {"GENERAL.STATE:activated\n"};
  tunnel.start("ignored");
  // Two state queries without a sleep: one ends the waiting loop in its first round, the other is
  // the final check after the loop.
  EXPECT_EQ(runner.calls, (std::vector<Args>{kNames, kUp, kState, kState}));
  EXPECT_TRUE(runner.sleeps.empty());
  EXPECT_FALSE(tunnel.wantsPlan());
}

TEST_F(BuiltInLinux, WaitsUpToSeventyFiveRoundsThenTakesItDownAndRefuses) {
  names = "Quillory\n";
  states = {"GENERAL.STATE:activating\n"};
  try {
    tunnel.start("");
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), kUnreachable);
  }
  // Each of the 75 rounds asks once and sleeps 200 ms, which makes 15 seconds of waiting, and one
  // last query follows the loop: 75 + 1 = 76.
  EXPECT_EQ(runner.count(kState), 76u);
  EXPECT_EQ(runner.sleeps, std::vector<std::chrono::milliseconds>(75, std::chrono::milliseconds(200)));
  // A connection still activating could come up later, after the user was told that it failed, so
  // it is taken down before the refusal.
  EXPECT_EQ(runner.calls.back(), kDown);
}

TEST_F(BuiltInLinux, WithoutTheConnectionDownloadsTheProfileAndOffersTheImportInWords) {
  // Both names are near misses, one longer and one in another case. The name must match a whole
  // line exactly, or start would try to bring up a connection that does not exist.
  names = "Quillory Home\nquillory\n";
  try {
    tunnel.start("");
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()),
              "one step is left. Install the Quillory tunnel in NetworkManager by running nmcli connection import "
              "type wireguard file '" +
                  profile().string() + "' in a terminal. Then click the bead again.");
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"https://api.test/download/linux-vpn"}));
  EXPECT_EQ(test::readFile(profile()), download.body);
  // The profile contains a private key, so it gets the same owner-only mode as the wg-quick
  // configuration.
  EXPECT_EQ(modeOf(profile()), 0600);
  EXPECT_EQ(runner.calls, (std::vector<Args>{kNames})) << "nothing is imported behind the user's back";
}

TEST_F(BuiltInLinux, AFailedOrEmptyDownloadIsNotYet) {
  // Success needs both status 200 and a body. The rows fail on the empty body, on status 0, and on
  // an error status that does carry a body. NotYet, unlike Refused, leaves the user with no step
  // to take.
  for (const http::Response& response : {http::Response{200, ""}, http::Response{0, ""}, http::Response{503, "x"}}) {
    download = response;
    EXPECT_THROW(tunnel.start(""), servers::NotYet);
    EXPECT_FALSE(fs::exists(profile()));
  }
}

// stop and forget take the connection down only when it is listed. The profile file goes in either
// case, and a second forget without the file is no error.
TEST_F(BuiltInLinux, StopAndForget) {
  test::writeFile(profile(), "profile");
  tunnel.forget();
  EXPECT_EQ(runner.calls, (std::vector<Args>{kNames}));
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_NO_THROW(tunnel.forget());
  names = "Quillory\n";
  runner.calls.clear();
  tunnel.stop();
  EXPECT_EQ(runner.calls, (std::vector<Args>{kNames, kDown}));
}

TEST_F(BuiltInLinux, NmcliGoneOrTalkingNonsenseReadsAsNotThere) {
  // With no responder set, the nmcli calls bring no usable answer. up must read that as down, and
  // stop must not throw.
  runner.respond = nullptr;
  EXPECT_FALSE(tunnel.up());
  EXPECT_NO_THROW(tunnel.stop());
  EXPECT_THROW(tunnel.start(""), servers::Refused);  // downloads: nothing is listed
  // The exit code is 0 but the text is an error, so the state has to be judged by the output and
  // not by the code.
  runner.respond = [](const Args&) { return Outcome{0, "Error: NetworkManager is not running.\n"}; };
  EXPECT_FALSE(tunnel.up());
}

TEST_F(BuiltInLinux, WithoutNmcliUpAsksNothing) {
  names = "Quillory\n";
  states = {"GENERAL.STATE:activated\n"};
  // Shows first that the answer is true with nmcli there. The false below can then come only from
  // the emptied set of programs.
  EXPECT_TRUE(tunnel.up());
  runner.executables.clear();
  runner.calls.clear();
  EXPECT_FALSE(tunnel.up());
  EXPECT_TRUE(runner.calls.empty());
}

// ---------------------------------------------------------------- the choice

class LinuxChoice : public LinuxPaths {
protected:
  // No program is installed at the outset, not even nmcli, so each test adds just what its path
  // needs.
  LinuxChoice() : tunnel(runner, fetch(), "https://api.test") {}
  LinuxTunnel tunnel;
};

// The set of programs is read afresh at each call. With nothing there the wg-quick packages are
// asked for, nmcli alone is enough for the built-in path, and the WireGuard tools take precedence
// once they appear.
TEST_F(LinuxChoice, MissingFollowsThePathThatWouldRun) {
  EXPECT_EQ(tunnel.missing(), kInstall);
  EXPECT_FALSE(tunnel.missingLink().empty());
  runner.executables = {"/usr/bin/nmcli"};
  EXPECT_EQ(tunnel.missing(), "");
  EXPECT_EQ(tunnel.missingLink(), "");
  EXPECT_FALSE(tunnel.wantsPlan());
  tools("/usr/bin");
  EXPECT_EQ(tunnel.missing(), "");
  EXPECT_EQ(tunnel.missingLink(), "");
  EXPECT_TRUE(tunnel.wantsPlan());
  EXPECT_FALSE(tunnel.blocksOutside());
  // The tools take the wg-quick path, so what it still lacks is said, NetworkManager or not.
  runner.executables.erase("/usr/sbin/resolvconf");
  EXPECT_EQ(tunnel.missing(), kNoResolvconf);
  EXPECT_FALSE(tunnel.missingLink().empty());
  EXPECT_TRUE(tunnel.wantsPlan());
}

TEST_F(LinuxChoice, ForgetRemovesTheProfileEvenWhenTakingTheTunnelDownFails) {
  tools("/usr/bin");
  // Makes the wg-quick tunnel count as up. Otherwise forget would have nothing to take down and
  // would never reach the write that fails.
  runner.addresses = kOurs;
  test::writeFile(profile(), "[Interface]\nPrivateKey = from-the-service\n");
  // The bare header stop writes cannot be written: a folder stands where its ".new" goes.
  test::writeFile(home.dataDir() / "quillory.conf.new" / "in-the-way", "");
  // The error still reaches the caller, but only after the profile with its key has been removed.
  // The shell is not started, because the write comes before it.
  EXPECT_THROW(tunnel.forget(), std::exception);
  EXPECT_EQ(runner.countProgram("/bin/sh"), 0u);
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(LinuxChoice, StartFollowsTheTools) {
  tools("/usr/local/bin");
  tunnel.start("config");
  EXPECT_EQ(runner.calls.back(), (Args{"/bin/sh", "-c", upCommand("/usr/local/bin")}));
  runner.executables.clear();
  // With the tools gone the same tunnel object takes the NetworkManager path, downloads the
  // profile and refuses with the import step. One fetch in total shows that the first start
  // downloaded nothing.
  EXPECT_THROW(tunnel.start("config"), servers::Refused);
  EXPECT_EQ(fetched.size(), 1u);
}

struct Row {
  const char* why;
  bool activated;
  bool tools;
  bool ours;
};

// The connection is listed in every row, so a missing down at stop is due to its state alone. When
// both tunnels seem up, stop takes down only the NetworkManager one. When neither is up, no shell
// runs and so no password would be asked for.
TEST_F(LinuxChoice, UpStopAndForgetRowByRow) {
  struct Expect : Row {
    bool up;
    std::size_t nmDowns;    // at stop
    std::size_t shellRuns;  // at stop
  };
  const Expect rows[] = {
      {{"connection active, no tools", true, false, false}, true, 1, 0},
      {{"connection active while the tools are there", true, true, true}, true, 1, 0},
      {{"wg-quick tunnel up", false, true, true}, true, 0, 1},
      {{"wg-quick tunnel down", false, true, false}, false, 0, 0},
      {{"no tools: addresses not asked", false, false, true}, false, 0, 0},
  };
  for (const Expect& row : rows) {
    // The system is set again for each row, since the same tunnel and runner serve them all and
    // answers would carry over.
    names = "Quillory\n";
    states = {row.activated ? "GENERAL.STATE:activated\n" : ""};
    runner.executables = {"/usr/bin/nmcli"};
    if (row.tools) tools("/usr/bin");
    // The empty vector is written with its type because both branches of the conditional need a
    // common one.
    runner.addresses = row.ours ? kOurs : std::vector<InterfaceAddress>{};
    EXPECT_EQ(tunnel.up(), row.up) << row.why;

    runner.calls.clear();
    tunnel.stop();
    EXPECT_EQ(runner.count(kDown), row.nmDowns) << row.why;
    EXPECT_EQ(runner.countProgram("/bin/sh"), row.shellRuns) << row.why;

    test::writeFile(profile(), "profile");
    test::writeFile(config(), "[Interface]\nPrivateKey = k\n");
    runner.calls.clear();
    tunnel.forget();
    // forget goes further than stop. In the row with both tunnels up, stop runs no shell, while
    // forget runs one as well, so nothing of the wg-quick tunnel remains.
    EXPECT_EQ(runner.countProgram("/bin/sh"), row.tools && row.ours ? 1u : 0u) << row.why;
    EXPECT_FALSE(fs::exists(profile())) << row.why;
    // The configuration goes in the rows without a wg-quick run too, since it holds a private key
    // even when its tunnel is down.
    EXPECT_FALSE(fs::exists(config())) << row.why;
  }
}

// Only a program in one of the two expected folders under the install prefix leads to the helper.
// Another folder of the same prefix, such as libexec, gives an empty path, and with it the pkexec
// shell.
TEST(SystemTunnel, IsOneLinuxTunnelForTheProcess) {
  // Run from a build folder: no helper of the installed program's, today's pkexec shell.
  EXPECT_EQ(WgQuickLinuxTunnel::installedHelper(), "");
  // Installed, the window's program and the keeper both use it.
  const std::string prefix = QY_INSTALL_PREFIX;
  const std::string helper = prefix + "/lib/quillory/quillory-tunnel";
  EXPECT_EQ(WgQuickLinuxTunnel::helperFor(prefix + "/bin/quillory"), helper);
  EXPECT_EQ(WgQuickLinuxTunnel::helperFor(prefix + "/lib/quillory/quillory-keeper"), helper);
  EXPECT_EQ(WgQuickLinuxTunnel::helperFor(prefix + "/libexec/quillory-keeper"), "");
  EXPECT_EQ(WgQuickLinuxTunnel::helperFor("/home/someone/build/app/quillory"), "");
  Tunnel& tunnel = systemTunnel();
  // Both calls must give the same object, so every caller in the process works on one tunnel.
  EXPECT_EQ(&tunnel, &systemTunnel());
  EXPECT_NE(dynamic_cast<LinuxTunnel*>(&tunnel), nullptr);
  EXPECT_FALSE(tunnel.blocksOutside());
}

}  // namespace
}  // namespace qy
