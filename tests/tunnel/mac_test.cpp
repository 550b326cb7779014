// The macOS tunnels, driven through scripted tools: command lines, messages and the choice.
#include "tunnel/mac.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "scripted_runner.h"
#include "service/failures.h"

namespace qy {
namespace {

using test::Args;
namespace fs = std::filesystem;

const std::string kInstall =
    "The tunnel runs on WireGuard's own tools, which are not on this Mac yet. Install Homebrew, then run: brew "
    "install wireguard-tools. Then click the bead again.";
const std::string kOneStep =
    "one step is left. In System Settings, under Privacy & Security, Profiles, install Quillory Tunnel. Then click "
    "the bead again.";
const std::string kUnreachable = "macOS could not reach the tunnel's server from this network";
const Args kList{"/usr/sbin/scutil", "--nc", "list"};
const Args kStatus{"/usr/sbin/scutil", "--nc", "status", "Quillory"};
const Args kStart{"/usr/sbin/scutil", "--nc", "start", "Quillory"};
const Args kStop{"/usr/sbin/scutil", "--nc", "stop", "Quillory"};
// The entry says Disconnected, yet tests combine it with a Connected status. The list therefore
// answers only whether the service is installed, and its state has to come from kStatus.
const std::string kListed =
    "Available network connection services in the current set (*=enabled):\n"
    "* (Disconnected)   5A1B-77 VPN (com.wireguard.macos) \"Quillory\"    [VPN/com.wireguard.macos]\n";
// The interface carries a utun number and not the tunnel's name, so on this system the tunnel is
// recognised by a utun interface with an address in 10.66.
const std::string kUtun =
    "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n\tinet 10.66.3.9 --> 10.66.3.9 netmask 0xffffffff\n";

// The AppleScript literal that starts at pos, read back to its text.
std::string readAppleScriptString(const std::string& script, std::size_t pos) {
  std::string text;
  if (pos >= script.size() || script[pos] != '"') return "<no literal>";
  for (++pos; pos < script.size() && script[pos] != '"'; ++pos) {
    if (script[pos] == '\\') ++pos;
    if (pos < script.size()) text += script[pos];
  }
  return text;
}

// The expected script is compared in full, prompt included. The command passes through two layers
// of quoting, first the shell's inside the command and then AppleScript's around it, which as()
// adds.
std::string adminScript(const std::string& command) {
  return "do shell script " + as(command) +
         " with prompt \"Quillory needs your password to start or stop the tunnel.\" with administrator privileges";
}

// Returns -1 for a file that cannot be read by stat, which no expected mode equals. The mask
// leaves the permission bits and drops the file type.
int modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Shared ground for the macOS tests. The scripted runner answers from the fields below, and a test
// describes its system by changing them before it calls the tunnel.
class MacPaths : public ::testing::Test {
protected:
  // The parameter names the home folder, so a derived fixture can choose one with awkward
  // characters. The responder reads the fields at each call, so changes made after the tunnel is
  // built take effect.
  explicit MacPaths(const std::string& homeLeaf = "home") : home(homeLeaf) {
    runner.respond = [this](const Args& a) -> Outcome {
      const std::string& program = a[0];
      // The two queries are told apart by argument count and third word. They must stay ahead of
      // the general scutil branch, which answers start and stop with an empty success.
      if (program == "/usr/sbin/scutil" && a.size() == 3 && a[2] == "list") return {0, list};
      if (program == "/usr/sbin/scutil" && a.size() == 4 && a[2] == "status") {
        // Answers advance through statuses and stay on the last one. With four entries, the fifth
        // query still reads index 3. The vector must hold at least one entry, or size() - 1 would
        // wrap round.
        const std::string& status = statuses[std::min(statusAsked, statuses.size() - 1)];
        ++statusAsked;
        return {0, status};
      }
      if (program == "/usr/sbin/scutil") return {0, ""};
      if (program == "/usr/bin/osascript") {
        // Taken while osascript is supposedly running, since a failed start or a stop removes the
        // file before the test can look.
        configSeenByAdmin = fs::exists(config()) ? test::readFile(config()) : "<none>";
        return admin;
      }
      if (program == "/sbin/ifconfig") return {0, ifconfig};
      if (program == "/usr/bin/open") return {0, ""};
      return {};
    };
  }

  Fetch fetch() {
    return [this](const std::string& url) {
      fetched.push_back(url);
      return download;
    };
  }
  // The macOS search needs wireguard-go beside wg-quick, so both go into the same folder. Folders
  // add up over several calls, and a test that wants none has to clear the set.
  void brew(const std::string& folder) {
    runner.executables.insert(folder + "/wg-quick");
    runner.executables.insert(folder + "/wireguard-go");
  }
  fs::path config() const { return home.dataDir() / "quillory.conf"; }
  fs::path profile() const { return home.dataDir() / "Quillory Tunnel.mobileconfig"; }
  // The down comes first without asking whether an interface is there, and its result and output
  // are dropped. An interface left from an earlier run therefore cannot block the up.
  std::string upCommand(const std::string& bin) const {
    const std::string f = "'" + config().string() + "'";
    return "PATH='" + bin + "':/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down " + f + " >/dev/null 2>&1; wg-quick up " +
           f + " 2>&1";
  }
  std::string downCommand(const std::string& bin) const {
    return "PATH='" + bin + "':/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down '" + config().string() + "' 2>&1";
  }

  test::TempHome home;
  test::ScriptedRunner runner;
  // The system as its tools describe it.
  std::string list = "Available network connection services in the current set (*=enabled):\n";
  std::vector<std::string> statuses{"Disconnected\n"};  // successive answers; the last repeats
  // Counts the status queries of the whole test. A test that gives a new list of several answers
  // must set it back to 0 to begin at the first.
  std::size_t statusAsked = 0;
  Outcome admin{0, ""};
  std::string configSeenByAdmin;
  std::string ifconfig;
  http::Response download{200, "<?xml version=\"1.0\"?><plist>profile</plist>"};
  std::vector<std::string> fetched;
};

// ---------------------------------------------------------------- wg-quick

using WgQuickMac = MacPaths;

// A start makes one single call, so the user is asked for the password once for the down and the
// up together.
TEST_F(WgQuickMac, StartWritesAPrivateConfigAndRunsWgQuickAsAdministrator) {
  brew("/opt/homebrew/bin");
  WgQuickTunnel tunnel(runner);
  tunnel.start("[Interface]\nPrivateKey = k\n");
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (Args{"/usr/bin/osascript", "-e", adminScript(upCommand("/opt/homebrew/bin"))}));
  EXPECT_NE(upCommand("/opt/homebrew/bin").find("'" + home.dataDir().string()), std::string::npos)
      << "the folder with its space stands quoted";
  EXPECT_EQ(test::readFile(config()), "[Interface]\nPrivateKey = k\n");
  EXPECT_EQ(modeOf(config()), 0600);
  // The folder is closed to other accounts as well, not just the file with the key.
  EXPECT_EQ(modeOf(home.dataDir()), 0700);
}

TEST_F(WgQuickMac, StartOverwritesALeftoverConfig) {
  brew("/opt/homebrew/bin");
  test::writeFile(config(), "[Interface]\nPrivateKey = old\n");
  // The key of an earlier run must not be used again. The new text is already in the file when the
  // administrator's command runs, and not merely afterwards.
  WgQuickTunnel(runner).start("new");
  EXPECT_EQ(configSeenByAdmin, "new");
  EXPECT_EQ(test::readFile(config()), "new");
}

// The refusal text is the first line that is not one of wg-quick's "[#]" or "[+]" progress lines.
// A cancelled dialog is recognised by its words anywhere in the output, and when the chosen line
// is empty a general sentence takes its place.
TEST_F(WgQuickMac, FailedStartShredsTheConfigAndRefusesWithAMessage) {
  brew("/opt/homebrew/bin");
  struct Case {
    Outcome admin;
    std::string message;
  };
  // Some edges of the line splitting: only the line feed ends a line, so a carriage return stays
  // in the message, and text without a final line feed is still taken. An empty first line counts
  // as the chosen line, and the text after it is not searched.
  const Case cases[] = {
      {{1, "0:0: execution error: User canceled. (-128)\n"}, "the password was not given"},
      {{1, "Warning: line\nUser canceled\n"}, "the password was not given"},
      // wg-quick's own progress lines are not the error.
      {{1, "[#] wireguard-go utun\nsecond line\n"}, "second line"},
      {{1, "[+] Interface for quillory is utun4\n[#] wg setconf utun4 /dev/fd/63\nLine unrecognized\n"},
       "Line unrecognized"},
      {{1, "[#] ifconfig utun4 inet 10.66.7.2/32 10.66.7.2 alias\n[#] rm -f /var/run/wireguard/utun4.sock\n"},
       "WireGuard did not start the tunnel"},
      {{1, "Line ends with CR\r\n"}, "Line ends with CR\r"},
      {{1, ""}, "WireGuard did not start the tunnel"},
      {{1, "\nafter an empty line"}, "WireGuard did not start the tunnel"},
      {{-1, ""}, "WireGuard did not start the tunnel"},  // osascript gone
      {{2, "no final line feed"}, "no final line feed"},
  };
  for (const Case& c : cases) {
    admin = c.admin;
    WgQuickTunnel tunnel(runner);
    try {
      tunnel.start("[Interface]\n");
      ADD_FAILURE() << "no failure for " << c.admin.output;
    } catch (const servers::Refused& refused) {
      EXPECT_EQ(std::string(refused.what()), c.message);
    }
    // Together with the next check this shows the order: the file was there for wg-quick and was
    // removed because the start failed.
    EXPECT_EQ(configSeenByAdmin, "[Interface]\n");
    EXPECT_FALSE(fs::exists(config())) << c.admin.output;
  }
}

// Nothing is installed, and start does not check for that itself. The command goes out with an
// empty tools folder, and the shell's own complaint becomes the refusal.
TEST_F(WgQuickMac, StartWithTheToolsGoneStillRunsAndReportsTheShell) {
  admin = {-1, "sh: wg-quick: command not found\n"};
  WgQuickTunnel tunnel(runner);
  try {
    tunnel.start("x");
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), "sh: wg-quick: command not found");
  }
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0][2], adminScript(upCommand("")));
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(WgQuickMac, AnUnwritableConfigFailsBeforeAnythingRuns) {
  brew("/opt/homebrew/bin");
  // The configuration is first written under this temporary name, so a folder in that place makes
  // the write fail before any file is replaced.
  fs::create_directories(config().string() + ".new");  // the temporary name is taken by a folder
  WgQuickTunnel tunnel(runner);
  try {
    tunnel.start("x");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "could not write quillory.conf");
  }
  try {
    // stop fails in the same way because there is no configuration, so it first has to write a
    // bare header through the same temporary name.
    tunnel.stop();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "could not write quillory.conf");
  }
  // Neither call got as far as osascript, so no password dialog appears for a command that has no
  // configuration to use.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(WgQuickMac, StopWithoutAConfigWritesABareHeaderRunsDownAndShredsIt) {
  brew("/opt/homebrew/bin");
  WgQuickTunnel(runner).stop();
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (Args{"/usr/bin/osascript", "-e", adminScript(downCommand("/opt/homebrew/bin"))}));
  // wg-quick down needs a configuration file to name, so a header without a key is written for the
  // length of the command and removed afterwards.
  EXPECT_EQ(configSeenByAdmin, "[Interface]\n");
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(WgQuickMac, StopUsesTheConfigInPlaceAndIgnoresFailures) {
  brew("/usr/local/bin");
  // Success, a cancelled dialog and a missing osascript end alike: forget does not throw, the
  // command still saw the real configuration, and the file is gone.
  for (const Outcome& outcome : {Outcome{0, ""}, Outcome{1, "User canceled"}, Outcome{-1, ""}}) {
    test::writeFile(config(), "[Interface]\nPrivateKey = k\n");
    admin = outcome;
    WgQuickTunnel tunnel(runner);
    EXPECT_NO_THROW(tunnel.forget());
    EXPECT_EQ(configSeenByAdmin, "[Interface]\nPrivateKey = k\n");
    EXPECT_FALSE(fs::exists(config()));
  }
  EXPECT_EQ(runner.calls.back()[2], adminScript(downCommand("/usr/local/bin")));
}

// Without the tools there is no down to run, so stop and forget return early and leave even the
// configuration untouched. The choice between the paths, tested below, does remove it on forget.
TEST_F(WgQuickMac, StopWithoutToolsRunsNothingAndLeavesTheConfig) {
  test::writeFile(config(), "kept");
  WgQuickTunnel tunnel(runner);
  tunnel.stop();
  tunnel.forget();
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(test::readFile(config()), "kept");
}

// /opt/homebrew/bin is tried before /usr/local/bin, and a folder counts only with both programs in
// it. Halves spread over two folders give no folder at all, whichever half is where.
TEST_F(WgQuickMac, FindsTheToolsFolderInOrder) {
  struct Case {
    std::vector<std::string> executables;
    std::string bin;
  };
  const Case cases[] = {
      {{}, ""},
      {{"/usr/local/bin/wg-quick", "/usr/local/bin/wireguard-go"}, "/usr/local/bin"},
      {{"/opt/homebrew/bin/wg-quick", "/opt/homebrew/bin/wireguard-go", "/usr/local/bin/wg-quick",
        "/usr/local/bin/wireguard-go"},
       "/opt/homebrew/bin"},
      {{"/opt/homebrew/bin/wg-quick", "/usr/local/bin/wg-quick", "/usr/local/bin/wireguard-go"}, "/usr/local/bin"},
      {{"/opt/homebrew/bin/wg-quick", "/usr/local/bin/wireguard-go"}, ""},
      {{"/opt/homebrew/bin/wireguard-go", "/usr/local/bin/wg-quick"}, ""},
  };
  for (const Case& c : cases) {
    runner.executables = {c.executables.begin(), c.executables.end()};
    runner.calls.clear();
    WgQuickTunnel tunnel(runner);
    EXPECT_EQ(tunnel.missing().empty(), !c.bin.empty()) << c.bin;
    EXPECT_EQ(tunnel.missingLink().empty(), !c.bin.empty()) << c.bin;
    if (c.bin.empty()) {
      EXPECT_EQ(tunnel.missing(), kInstall);
      EXPECT_FALSE(tunnel.missingLink().empty());
    }
    // start runs in the rows without tools too, and then carries an empty folder name, which is
    // what upCommand("") builds.
    tunnel.start("x");
    EXPECT_EQ(runner.calls.at(0).at(2), adminScript(upCommand(c.bin)));
  }
}

TEST_F(WgQuickMac, UpReadsIfconfig) {
  WgQuickTunnel tunnel(runner);
  ifconfig = "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n" + kUtun;
  EXPECT_TRUE(tunnel.up());
  EXPECT_EQ(runner.calls.back(), (Args{"/sbin/ifconfig"}));
  // The address is right but the interface is an ordinary network card. An address in 10.66 on a
  // local network must not be taken for the tunnel.
  ifconfig = "en0: flags=8863<UP>\n\tinet 10.66.3.9 netmask 0xffffff00\n";
  EXPECT_FALSE(tunnel.up());
  // Without an answer from ifconfig the tunnel reads as down instead of raising an error.
  runner.respond = nullptr;  // ifconfig vanished
  EXPECT_FALSE(tunnel.up());
  EXPECT_FALSE(tunnel.blocksOutside());
  EXPECT_TRUE(tunnel.wantsPlan());
}

// A HOME with a quote, a space and a dollar sign: the command line still names the file.
class WgQuickMacOddHome : public MacPaths {
protected:
  WgQuickMacOddHome() : MacPaths("it's a $HOME dir") {}
};

// Carries the generated text through a real shell. Comparing strings would not be enough, since an
// expectation built with the same quoting mistake would still match.
TEST_F(WgQuickMacOddHome, CommandLinesWorkInTheShell) {
  brew("/opt/homebrew/bin");
  WgQuickTunnel tunnel(runner);
  tunnel.start("[Interface]\n");
  tunnel.stop();
  ASSERT_EQ(runner.calls.size(), 2u);
  const std::string prefix = "do shell script ";
  // rfind with position 0 looks only at the start of the string, so this checks the prefix. The
  // literal begins right behind it, and that offset is handed to the reader.
  for (const Args& call : runner.calls) ASSERT_EQ(call[2].rfind(prefix, 0), 0u);
  // Undoing the AppleScript layer leaves the line that the shell would get, with the shell quoting
  // still in it.
  const std::string upLine = readAppleScriptString(runner.calls[0][2], prefix.size());
  const std::string downLine = readAppleScriptString(runner.calls[1][2], prefix.size());

  const fs::path log = home.root() / "wg-quick.log";
  EXPECT_EQ(test::runWithFakeWgQuick(upLine, log).code, 0);
  // The path stands on one line after each word, so the quote, the spaces and the dollar sign all
  // came through as a single argument.
  EXPECT_EQ(test::readFile(log), "down\n" + config().string() + "\nup\n" + config().string() + "\n");
  fs::remove(log);
  EXPECT_EQ(test::runWithFakeWgQuick(downLine, log).code, 0);
  EXPECT_EQ(test::readFile(log), "down\n" + config().string() + "\n");
}

// ---------------------------------------------------------------- built-in

class BuiltInMac : public MacPaths {
protected:
  BuiltInMac() : tunnel(runner, fetch(), "https://api.test") {}
  BuiltInMacTunnel tunnel;
};

TEST_F(BuiltInMac, ConnectedAtTheFirstQueryReturnsWithoutSleeping) {
  list = kListed;
  statuses = {"Connected\n"};
  tunnel.start("ignored");
  // The service is looked up in the list before it is started. Of the two status queries, the
  // first ends the waiting loop at once and the second is the final check.
  EXPECT_EQ(runner.calls, (std::vector<Args>{kList, kStart, kStatus, kStatus}));
  EXPECT_TRUE(runner.sleeps.empty());
  EXPECT_TRUE(fetched.empty());
  EXPECT_FALSE(tunnel.wantsPlan());
}

TEST_F(BuiltInMac, WaitsUpToSeventyFiveRoundsThenStopsAndRefuses) {
  list = kListed;
  statuses = {"Connecting\n"};
  try {
    tunnel.start("");
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), kUnreachable);
  }
  // One query in each of the 75 rounds and one after the loop make 76. With 200 ms of sleep in
  // each round the wait comes to 15 seconds.
  EXPECT_EQ(runner.count(kStatus), 76u);
  ASSERT_EQ(runner.sleeps.size(), 75u);
  for (const auto& span : runner.sleeps) EXPECT_EQ(span, std::chrono::milliseconds(200));
  EXPECT_EQ(runner.calls.front(), kList);
  EXPECT_EQ(runner.calls[1], kStart);
  // The attempt is stopped before the refusal, so a service still connecting cannot come up after
  // the user was told that it failed.
  EXPECT_EQ(runner.calls.back(), kStop);
  EXPECT_EQ(runner.count(kStop), 1u);
}

TEST_F(BuiltInMac, ReturnsOnceTheConnectionComes) {
  list = kListed;
  // Only the plain word Connected ends the wait. Disconnected contains the same letters in lower
  // case, and Connecting shares the beginning. The first three answers each cost a sleep, and the
  // fourth returns without one.
  statuses = {"Disconnected\n", "Connecting\n", "Connecting (PPP)\n", "Connected\n"};
  tunnel.start("");
  EXPECT_EQ(runner.sleeps.size(), 3u);
  EXPECT_EQ(runner.count(kStop), 0u);
}

TEST_F(BuiltInMac, WithoutTheProfileDownloadsItAndSendsTheUserToInstallIt) {
  // The installed service has a longer name that begins with Quillory, so the search must compare
  // the whole quoted name and not just its beginning.
  list = "* (Disconnected)   5A1B-77 VPN (com.wireguard.macos) \"Quillory Home\"    [VPN/com.wireguard.macos]\n";
  try {
    tunnel.start("");
    ADD_FAILURE() << "no failure";
  } catch (const servers::Refused& refused) {
    EXPECT_EQ(std::string(refused.what()), kOneStep);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"https://api.test/download/mac-vpn"}));
  EXPECT_EQ(test::readFile(profile()), download.body);
  EXPECT_EQ(modeOf(profile()), 0600);
  // After the lookup come two calls to open, first the downloaded profile and then the place to
  // install it. The target of the second is checked only for not being empty.
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[0], kList);
  EXPECT_EQ(runner.calls[1], (Args{"/usr/bin/open", profile().string()}));
  ASSERT_EQ(runner.calls[2].size(), 2u);
  EXPECT_EQ(runner.calls[2][0], "/usr/bin/open");
  EXPECT_FALSE(runner.calls[2][1].empty());
}

TEST_F(BuiltInMac, AFailedOrEmptyDownloadIsNotYet) {
  // Only a 200 with a body counts. Error and redirect bodies must not be saved as a profile, since
  // open would then offer them to the user for installation.
  for (const http::Response& response : {http::Response{200, ""}, http::Response{0, ""}, http::Response{404, "x"},
                                         http::Response{500, "{\"error\":\"x\"}"}, http::Response{302, "x"}}) {
    download = response;
    runner.calls.clear();
    try {
      tunnel.start("");
      ADD_FAILURE() << "no failure for " << response.status;
    } catch (const servers::NotYet& notYet) {
      EXPECT_EQ(std::string(notYet.what()), "not yet");
    }
    EXPECT_FALSE(fs::exists(profile()));
    EXPECT_EQ(runner.countProgram("/usr/bin/open"), 0u);
  }
}

// The first start only hands over the profile and refuses. Once the list shows the service, the
// same object starts it, and the single fetch proves that nothing is downloaded again.
TEST_F(BuiltInMac, ASecondStartAfterTheInstallStartsTheService) {
  EXPECT_THROW(tunnel.start(""), servers::Refused);
  list = kListed;
  statuses = {"Connected\n"};
  tunnel.start("");
  EXPECT_EQ(fetched.size(), 1u);
  EXPECT_EQ(runner.count(kStart), 1u);
  EXPECT_TRUE(tunnel.up());
}

// The list is asked first, and stop is sent only for a service that is there.
TEST_F(BuiltInMac, StopsOnlyAnInstalledService) {
  tunnel.stop();
  EXPECT_EQ(runner.calls, (std::vector<Args>{kList}));
  list = kListed;
  runner.calls.clear();
  tunnel.stop();
  EXPECT_EQ(runner.calls, (std::vector<Args>{kList, kStop}));
}

// Removing the file does not depend on the service. The file goes whether or not the service is
// listed, while the stop is sent only in the second half, where it is.
TEST_F(BuiltInMac, ForgetAlwaysRemovesTheProfileFile) {
  test::writeFile(profile(), "profile");
  tunnel.forget();
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_EQ(runner.count(kStop), 0u);
  EXPECT_NO_THROW(tunnel.forget()) << "no file is no error";
  list = kListed;
  test::writeFile(profile(), "profile");
  tunnel.forget();
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_EQ(runner.count(kStop), 1u);
}

TEST_F(BuiltInMac, UpIsConnectedAndMissingToolsReadAsDown) {
  statuses = {"Connected\n"};
  EXPECT_TRUE(tunnel.up());
  statuses = {"Disconnected\n"};
  // Sets the query count back so that the new list is read from its first entry.
  statusAsked = 0;
  EXPECT_FALSE(tunnel.up());
  runner.respond = nullptr;
  EXPECT_FALSE(tunnel.up());
  // The built-in path uses what the system brings along, so nothing is ever missing, even while no
  // tool answers.
  EXPECT_TRUE(tunnel.missing().empty());
  EXPECT_TRUE(tunnel.missingLink().empty());
  EXPECT_FALSE(tunnel.blocksOutside());
}

TEST_F(BuiltInMac, WithoutHomeTheDownloadCannotBeKept) {
  ::unsetenv("HOME");
  try {
    // The profile's place lies under HOME, so without it start fails with its own error instead of
    // a refusal, and open is never given a path.
    tunnel.start("");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "this computer has no home folder for the app");
  }
  EXPECT_EQ(runner.countProgram("/usr/bin/open"), 0u);
}

// ---------------------------------------------------------------- the choice

class MacChoice : public MacPaths {
protected:
  MacChoice() : tunnel(runner, fetch(), "https://api.test") {}
  MacTunnel tunnel;
};

// Having no WireGuard tools is not reported as missing here, because the built-in path needs none.
// The refusal comes from that path's request to install the profile, as the single fetch shows.
TEST_F(MacChoice, WithoutToolsTheBuiltInPathIsUsed) {
  EXPECT_EQ(tunnel.missing(), "");
  EXPECT_EQ(tunnel.missingLink(), "");
  EXPECT_FALSE(tunnel.wantsPlan());
  EXPECT_FALSE(tunnel.blocksOutside());
  EXPECT_THROW(tunnel.start("config"), servers::Refused);
  EXPECT_EQ(fetched.size(), 1u);
  EXPECT_EQ(runner.countProgram("/usr/bin/osascript"), 0u);
}

TEST_F(MacChoice, ToolsInUsrLocalBinTakeTheWgQuickPath) {
  brew("/usr/local/bin");
  EXPECT_TRUE(tunnel.wantsPlan());
  tunnel.start("config");
  EXPECT_EQ(runner.calls.back(), (Args{"/usr/bin/osascript", "-e", adminScript(upCommand("/usr/local/bin"))}));
  EXPECT_TRUE(fetched.empty());
}

// Two incomplete folders do not make a complete one, so the choice stays with the built-in path.
TEST_F(MacChoice, WgQuickWithoutWireguardGoDoesNotCount) {
  runner.executables = {"/opt/homebrew/bin/wg-quick", "/usr/local/bin/wg-quick"};
  EXPECT_FALSE(tunnel.wantsPlan());
}

// The tools are looked up at each call and not remembered, so installing or removing them takes
// effect on the same object without a restart.
TEST_F(MacChoice, InstallingTheToolsSwitchesAtTheNextCall) {
  EXPECT_FALSE(tunnel.wantsPlan());
  brew("/opt/homebrew/bin");
  EXPECT_TRUE(tunnel.wantsPlan());
  runner.executables.clear();
  EXPECT_FALSE(tunnel.wantsPlan());
}

struct Row {
  const char* why;
  bool connected;
  bool tools;
  bool utun;
};

// Either tunnel being up is enough. ifconfig counts only while the tools are there, so in the last
// row a utun in the right range still reads as down.
TEST_F(MacChoice, UpRowByRow) {
  struct UpRow : Row {
    bool up;
  };
  const UpRow rows[] = {
      {{"service connected, no tools", true, false, false}, true},
      {{"service connected, tools, no utun", true, true, false}, true},
      {{"tools and a utun in 10.66", false, true, true}, true},
      {{"tools, no utun", false, true, false}, false},
      {{"no tools: ifconfig is not asked", false, false, true}, false},
  };
  for (const UpRow& row : rows) {
    statuses = {row.connected ? "Connected\n" : "Disconnected\n"};
    runner.executables.clear();
    if (row.tools) brew("/opt/homebrew/bin");
    ifconfig = row.utun ? kUtun : "";
    EXPECT_EQ(tunnel.up(), row.up) << row.why;
  }
}

// stop acts only on the tunnel that is up. The service is listed in every row, so a missing scutil
// stop follows from its status. A connected service takes precedence over the utun, and with
// neither up the user is not asked for a password.
TEST_F(MacChoice, StopRowByRow) {
  struct StopRow : Row {
    std::size_t scutilStops;
    std::size_t adminRuns;
  };
  const StopRow rows[] = {
      {{"service connected while the tools are there", true, true, true}, 1, 0},
      {{"wg-quick tunnel up", false, true, true}, 0, 1},
      {{"wg-quick tunnel down", false, true, false}, 0, 0},
      {{"no tools", false, false, true}, 0, 0},
  };
  for (const StopRow& row : rows) {
    list = kListed;
    statuses = {row.connected ? "Connected\n" : "Disconnected\n"};
    // Programs and calls are reset because one runner serves every row. Old calls would otherwise
    // add to the counts.
    runner.executables.clear();
    runner.calls.clear();
    if (row.tools) brew("/opt/homebrew/bin");
    ifconfig = row.utun ? kUtun : "";
    tunnel.stop();
    EXPECT_EQ(runner.count(kStop), row.scutilStops) << row.why;
    EXPECT_EQ(runner.countProgram("/usr/bin/osascript"), row.adminRuns) << row.why;
  }
}

// The administrator is needed only when the wg-quick tunnel is really up, but both files go in
// every row.
TEST_F(MacChoice, ForgetRowByRow) {
  struct ForgetRow : Row {
    std::size_t adminRuns;
  };
  const ForgetRow rows[] = {
      {{"wg-quick tunnel up", false, true, true}, 1},
      {{"wg-quick tunnel down", false, true, false}, 0},
      {{"no tools", false, false, false}, 0},
      {{"service connected, no tools", true, false, false}, 0},
  };
  for (const ForgetRow& row : rows) {
    statuses = {row.connected ? "Connected\n" : "Disconnected\n"};
    // Unlike in the stop rows, the service is listed only when it is connected, so the expected
    // number of stops follows from that one field.
    list = row.connected ? kListed : "";
    runner.executables.clear();
    runner.calls.clear();
    if (row.tools) brew("/opt/homebrew/bin");
    ifconfig = row.utun ? kUtun : "";
    test::writeFile(profile(), "profile");
    test::writeFile(config(), "[Interface]\nPrivateKey = k\n");
    tunnel.forget();
    EXPECT_EQ(runner.countProgram("/usr/bin/osascript"), row.adminRuns) << row.why;
    EXPECT_EQ(runner.count(kStop), row.connected ? 1u : 0u) << row.why;
    EXPECT_FALSE(fs::exists(profile())) << row.why;
    EXPECT_FALSE(fs::exists(config())) << row.why << ": a leftover config holds the private key";
  }
}

}  // namespace
}  // namespace qy
