// The administrator helper: what it lets through to wg-quick as root, and its one job.
#include "tunnel/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "engine/plan.h"
#include "scripted_runner.h"
#include "tunnel/process.h"
#include "tunnel/switch.h"

namespace qy {
namespace {

namespace fs = std::filesystem;

// What the app's plan writes, keys and all.
const std::string kPlan =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.66.4.2/32\n"
    "DNS = 10.66.4.1\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = 4tIS08iFRV/6oRZ1Y1Xr1dl1JdLzGtMwGRnzdDaW8U4=\nAllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = 192.0.2.1:51820\nPersistentKeepalive = 25\n";

TEST(HelperText, OnlyWhatThePlanWritesGetsThrough) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  const std::string hook = "the tunnel's configuration holds a ";
  const Case cases[] = {
      {kPlan, ""},
      {"[Interface]\n", ""},  // what stop writes when there is no file
      {"[interface]\r\nprivatekey=k\r\n  ADDRESS =10.66.4.2/32 , fd00::2/128\r\n", ""},
      {"[Interface]\n# PostUp = id\nPrivateKey = k # PostUp = id\n", ""},  // comments are not read
      {"[Interface]\nPostUp = touch /root/owned\n", hook + "PostUp line, which the app does not write"},
      {"[Interface]\n  postup=id\n", hook + "postup line, which the app does not write"},
      {"[Interface]\nPreUp = id\n", hook + "PreUp line, which the app does not write"},
      {"[Interface]\nPreDown = id\n", hook + "PreDown line, which the app does not write"},
      {"[Interface]\nPostDown = id\n", hook + "PostDown line, which the app does not write"},
      {"[Interface]\nSaveConfig = true\n", hook + "SaveConfig line, which the app does not write"},
      {"[Interface]\nTable = off\n", hook + "Table line, which the app does not write"},
      {"[Interface]\nMTU = 1280\n", hook + "MTU line, which the app does not write"},
      {"PrivateKey = k\n[Interface]\n", hook + "PrivateKey line, which the app does not write"},
      {"[Peer]\nPrivateKey = k\n", hook + "PrivateKey line, which the app does not write"},
      {"[Interface]\nEndpoint = 192.0.2.1:51820\n", hook + "Endpoint line, which the app does not write"},
      {"[Interface] x\n", hook + "[Interface] x line, which the app does not write"},
      {"[Interface]\njust words\n", hook + "just words line, which the app does not write"},
      {"[Interface]\nAddress = $(touch /root/owned)\n", hook + "Address line that is not addresses"},
      {"[Interface]\nDNS = 10.66.4.1, *\n", hook + "DNS line that is not addresses"},
      {std::string("[Interface]\n\0PostUp = id\n", 26), "the tunnel's configuration is not text"},
  };
  for (const Case& c : cases) EXPECT_EQ(helper::textRefusal(c.text), c.refusal) << c.text;
}

// Address and DNS values reach wg-quick's shell and resolv.conf: IP addresses only.
TEST(HelperText, AddressAndDnsAreIpAddressesOnly) {
  struct Case {
    std::string key;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"DNS", "10.66.4.1", true},
      {"DNS", "10.66.4.1,10.66.4.2", true},
      {"DNS", " 10.66.4.1 ,\t fd00::1  2001:db8::53 ", true},
      {"DNS", "::ffff:10.66.4.1", true},
      {"DNS", "10.66.4.1\r", true},  // a CRLF file's line end, which wg-quick trims
      {"DNS", "", true},
      {"DNS", "cafe.bad", false},  // hex digits and a dot: wg-quick's search domain
      {"DNS", "10.66.4.1, cafe.bad", false},
      {"DNS", "10.66.4.1\r10.66.4.2", false},
      {"DNS", "10.66.4.1\v10.66.4.2", false},
      {"DNS", "10.66.4.1\f10.66.4.2", false},
      {"DNS", "10.66.4.1\rsearch evil", false},
      {"DNS", "10.66.4", false},
      {"DNS", "10.66.4.256", false},
      {"DNS", "010.66.4.1", false},
      {"DNS", "10.66.4.1/32", false},  // a server is an address, not a network
      {"DNS", "fd00:::1", false},
      {"DNS", "fe80::1%eth0", false},
      {"Address", "10.66.4.2/32", true},
      {"Address", "10.66.4.2", true},
      {"Address", "10.66.4.2/32, fd00::2/128", true},
      {"Address", "10.66.4.2/33", false},
      {"Address", "fd00::2/129", false},
      {"Address", "10.66.4.2/", false},
      {"Address", "10.66.4.2/+3", false},
      {"Address", "10.66.4.2/32/32", false},
      {"Address", "/32", false},
      {"Address", "cafe.bad/32", false},
      {"Address", "10.66.4.2/32\f", true},  // trimmed at the line's end, as wg-quick does
      {"Address", "10.66.4.2/32\f10.66.4.3/32", false},
  };
  for (const Case& c : cases) {
    const std::string text = "[Interface]\n" + c.key + " = " + c.value + "\n";
    EXPECT_EQ(helper::textRefusal(text),
              c.accepted ? "" : "the tunnel's configuration holds a " + c.key + " line that is not addresses")
        << c.key << " = " << c.value;
  }
}

// The plan's longest text: every value at the most its rules let through, and a host name
// as long as one may be. wg-quick reads a line in time that grows with its length squared.
TEST(HelperText, SizesAreThoseThePlanWrites) {
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  std::string host;
  while (host.size() < 253) host += host.empty() ? "a" : ".a";
  Place place;
  place.address = "10.66.255.255/32";
  place.serverPublicKey = key;
  place.dns = "255.255.255.255";
  place.endpoint = host + ":65535";
  place.presharedKey = key;
  ASSERT_TRUE(plan::valid(place));
  const std::string longest = plan::config(key, place, false);
  EXPECT_EQ(helper::textRefusal(longest), "");
  EXPECT_LE(longest.size(), helper::kMaxSize);

  const std::string tooLong = "the tunnel's configuration holds a line longer than the app writes";
  struct Case {
    const char* why;
    std::string text;
    std::string refusal;
  };
  const Case cases[] = {
      {"a comment a line long", "[Interface]\n#" + std::string(helper::kMaxLine - 1, 'x') + "\n", ""},
      {"a comment a byte longer", "[Interface]\n#" + std::string(helper::kMaxLine, 'x') + "\n", tooLong},
      {"a long key", "[Interface]\nPrivateKey = " + std::string(900, 'A') + "\n", tooLong},
      {"a long run of spaces", "[Interface]\nPrivateKey" + std::string(600, ' ') + "= k\n", tooLong},
      {"a long last line, no line end", "[Interface]\n#" + std::string(500, 'x'), tooLong},
      {"a long line in a large file", "[Interface]\n#" + std::string(60 * 1024, 'x') + "\n",
       "the tunnel's configuration is too large"},
      {"many short lines", "[Interface]\n" + std::string(helper::kMaxSize, '\n'), "the tunnel's configuration is too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(helper::textRefusal(c.text), c.refusal) << c.why;
}

// The service gives an endpoint as a host name or an IPv4 address with a port; that is all
// wg sees.
TEST(HelperText, EndpointIsAHostAndAPort) {
  std::string longest;
  while (longest.size() < 253) longest += longest.empty() ? "b" : ".b";
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"192.0.2.1:51820", true},
      {"exit-3.quillory.example:51820", true},
      {" exit.example:0 ", true},
      {longest + ":51820", true},
      {longest + "b:51820", false},  // longer than a host name may be
      {"[2001:db8::1]:51820", false},
      {"2001:db8::1:51820", false},
      {"exit.example", false},
      {"exit.example:", false},
      {":51820", false},
      {"exit.example:123456", false},
      {"exit.example:51820x", false},
      {"exit example:51820", false},
      {"$(id):51820", false},
      {"exit.example:51820, 192.0.2.2:51820", false},
  };
  for (const Case& c : cases) {
    const std::string text = "[Peer]\nEndpoint = " + c.value + "\n";
    EXPECT_EQ(helper::textRefusal(text),
              c.accepted ? "" : "the tunnel's configuration holds an Endpoint line that is not a host and port")
        << c.value;
  }
}

// A home folder with the data folder as the app makes it, owned by the caller. As root
// the caller is nobody, so that root's own files are someone else's.
class HelperFiles : public ::testing::Test {
protected:
  void SetUp() override {
    folder = home.home() / ".local/share/quillory";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    if (::geteuid() == 0) caller = 65534;
    for (const fs::path& p : {home.home(), home.home() / ".local", home.home() / ".local/share", folder}) own(p);
  }
  void own(const fs::path& path) const { own(path, caller); }
  static void own(const fs::path& path, uid_t who) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(path.c_str(), who, who), 0) << path;
    }
  }
  fs::path write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) const {
    test::writeFile(path, text);
    fs::permissions(path, mode);
    own(path);
    return path;
  }
  // Another home folder as the app leaves it for the account who, holding text.
  static void makeHome(const fs::path& other, uid_t who, const std::string& text) {
    const fs::path data = other / ".local/share/quillory";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    test::writeFile(data / "quillory.conf", text);
    ::chmod((data / "quillory.conf").c_str(), 0600);
    for (const fs::path& p : {other, other / ".local", other / ".local/share", data, data / "quillory.conf"}) own(p, who);
  }
  helper::Reading read(bool absentIsBare = false) const { return helper::readConfig(home.home(), caller, absentIsBare); }

  test::TempHome home;
  fs::path folder;
  uid_t caller = ::geteuid();
};

TEST_F(HelperFiles, AcceptsOnlyTheCallersOwnPrivateFileInTheDataFolder) {
  const fs::path config = folder / "quillory.conf";
  const fs::path elsewhere = home.root() / "elsewhere";
  struct Case {
    const char* why;
    std::function<void()> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"the plan's file", [&] { write(config, kPlan); }, ""},
      {"a hook line", [&] { write(config, "[Interface]\nPostUp = id\n"); },
       "the tunnel's configuration holds a PostUp line, which the app does not write"},
      {"mode 0644", [&] { write(config, kPlan, fs::perms(0644)); }, "the tunnel's configuration is not private to the user"},
      {"mode 0400", [&] { write(config, kPlan, fs::perms(0400)); }, "the tunnel's configuration is not private to the user"},
      {"a link to the caller's own good file",
       [&] {
         write(elsewhere, kPlan);
         fs::create_symlink(elsewhere, config);
         own(config);
       },
       "the tunnel's configuration is a link"},
      {"a folder of that name", [&] { fs::create_directories(config); }, "the tunnel's configuration is not a plain file"},
      {"a pipe of that name", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); own(config); },
       "the tunnel's configuration is not a plain file"},
      {"no file", [] {}, "the tunnel's configuration was not found"},
      {"a file larger than the plan's", [&] { write(config, kPlan + std::string(helper::kMaxSize, '#')); },
       "the tunnel's configuration is too large"},
      {"a data folder others may write to",
       [&] {
         write(config, kPlan);
         ::chmod(folder.c_str(), 0770);
       },
       "the data folder is not the user's own"},
      {"a data folder that leads outside",
       [&] {
         fs::create_directories(elsewhere);
         write(elsewhere / "quillory.conf", kPlan);
         own(elsewhere);
         fs::remove_all(folder);
         fs::create_directory_symlink(elsewhere, folder);
         own(folder);
       },
       "the tunnel's configuration is outside the user's data folder"},
      {"a share folder that leads outside",
       [&] {
         fs::create_directories(elsewhere / "quillory");
         ::chmod((elsewhere / "quillory").c_str(), 0700);
         own(elsewhere);
         own(elsewhere / "quillory");
         write(elsewhere / "quillory/quillory.conf", kPlan);
         fs::remove_all(home.home() / ".local/share");
         fs::create_directory_symlink(elsewhere, home.home() / ".local/share");
       },
       "the tunnel's configuration is outside the user's data folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(home.home() / ".local/share");
    fs::remove_all(elsewhere);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    own(home.home() / ".local/share");
    own(folder);
    c.make();
    const helper::Reading reading = read();
    EXPECT_EQ(reading.refusal, c.refusal);
    EXPECT_EQ(reading.text, c.refusal.empty() ? kPlan : "");
  }
}

// A link swapped in and out of the path as fast as renameat2 goes, while the helper reads:
// it reads the real folder or refuses, and never says what lies behind the link (here a
// data folder that is not the caller's, as one in a home the caller cannot enter).
TEST_F(HelperFiles, ALinkSwappedIntoThePathIsNeverFollowed) {
  write(folder / "quillory.conf", kPlan);
  const std::string outside = "the tunnel's configuration is outside the user's data folder";
  struct Case {
    const char* component;  // swapped with the link
    const char* below;      // the rest of the data folder's path under it
  };
  const Case cases[] = {{".local", "share/quillory"}, {".local/share", "quillory"}, {".local/share/quillory", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    const fs::path behind = home.root() / "behind";
    const fs::path link = home.root() / "link";
    fs::remove_all(behind);
    fs::remove(link);
    const fs::path target = behind / c.below;
    fs::create_directories(target);
    // As root the folder is root's; otherwise the caller's but open to the group.
    ::chmod(target.c_str(), ::geteuid() == 0 ? 0700 : 0770);
    write(target / "quillory.conf", kPlan);
    fs::create_directory_symlink(behind, link);

    const fs::path component = home.home() / c.component;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) ::renameat2(AT_FDCWD, component.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    std::map<std::string, int> seen;
    for (int i = 0; i < 20000 && (i < 3000 || seen.size() < 2); ++i) ++seen[read().refusal];
    stop = true;
    swapper.join();
    if (fs::is_symlink(component)) ::renameat2(AT_FDCWD, component.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    ASSERT_FALSE(fs::is_symlink(component));

    for (const auto& [refusal, times] : seen) {
      EXPECT_TRUE(refusal.empty() || refusal == outside) << refusal << " (" << times << " times)";
    }
    EXPECT_EQ(seen.size(), 2u) << "the link was never in place, or never away";
  }
}

TEST_F(HelperFiles, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const fs::path config = folder / "quillory.conf";
  test::writeFile(config, kPlan);
  fs::permissions(config, fs::perms(0600));  // root's own, in nobody's folder
  EXPECT_EQ(read().refusal, "the tunnel's configuration is not the user's own");
  EXPECT_EQ(read().text, "");
}

TEST_F(HelperFiles, TakingDownNeedsOnlyTheInterfacesName) {
  EXPECT_EQ(read(true).text, "[Interface]\n");
  EXPECT_EQ(read(true).refusal, "");
  EXPECT_EQ(read(false).refusal, "the tunnel's configuration was not found");
}

// serve() in a network namespace of the test's own, with a wg-quick that makes and removes
// an interface "quillory" (a tun device) and records what it was given, a wg that gives
// that interface's public key, and a shell for the switch and the clearing that records
// which it ran.
class HelperServe : public HelperFiles {
protected:
  void SetUp() override {
    HelperFiles::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace where the stand-in wg-quick makes its interface";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    fs::create_directories(bin);
    const std::string logTo = " >> " + sq(log.string());
    test::writeFile(bin / "wg-quick",
                    "#!/bin/sh\n"
                    "{ echo \"$1 $2 PATH=$PATH HOME=${HOME-unset}\"; cat \"$2\"; }" + logTo + "\n"
                    "case $1 in\n"
                    "up) [ -n \"$(grep -i fail \"$2\")\" ] && { echo '[#] ip link add quillory type wireguard'; "
                    "echo 'it failed' >&2; exit 126; }\n"
                    "    ip tuntap add dev quillory mode tun ;;\n"
                    "down) ip link del dev quillory 2>/dev/null || { echo \"wg-quick: \\`quillory' is not a WireGuard "
                    "interface\" >&2; exit 1; } ;;\n"
                    "esac\n");
    test::writeFile(bin / "wg", "#!/bin/sh\n[ \"$*\" = 'show quillory public-key' ] && ip link show dev quillory "
                                ">/dev/null 2>&1 && cat " + sq(keyFile.string()) + "\n");
    test::writeFile(bin / "sh", "#!/bin/sh\n"
                                "if [ $# -ge 4 ]; then\n"
                                "  { echo \"switch $4 PATH=$PATH HOME=${HOME-unset}\"; cat \"$4\"; }" + logTo + "\n"
                                "  printf '%s' \"$2\" > " + sq(script.string()) + "\n"
                                "  if [ -f " + sq(nextKey.string()) + " ]; then mv " + sq(nextKey.string()) + " " +
                                    sq(keyFile.string()) + "; fi\n"
                                "else\n"
                                "  echo \"clear PATH=$PATH\"" + logTo + "\n"
                                "  printf '%s' \"$2\" > " + sq(clearing.string()) + "\n"
                                "fi\n");
    for (const char* tool : {"wg-quick", "wg", "sh"}) fs::permissions(bin / tool, fs::perms::owner_all);
    test::writeFile(keyFile, std::string(kKey) + "\n");
    // Root's folder lives on a memory file system, as /run does: the helper syncs what it writes.
    std::string run = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : home.root()).string() + "/qy-run-XXXXXX";
    ASSERT_NE(::mkdtemp(run.data()), nullptr);
    places = {bin / "wg-quick", run, "quillory", bin / "sh"};
  }
  void TearDown() override {
    if (!places.runDir.empty()) fs::remove_all(places.runDir);
  }

  int serve(const std::string& verb) const { return serve(verb, caller, home.home()); }
  int serve(const std::string& verb, uid_t who, const fs::path& at) const {
    return helper::serve(verb, who, at, places);
  }
  std::string ran() const { return fs::exists(log) ? test::readFile(log) : ""; }
  std::string owner() const { return fs::exists(ownerFile()) ? test::readFile(ownerFile()) : "(none)"; }
  // The record of the interface as it runs now, for who.
  static std::string record(uid_t who, const std::string& key = kKey) {
    return std::to_string(who) + " " + std::to_string(::if_nametoindex("quillory")) + " " + key + "\n";
  }
  fs::path ownerFile() const { return places.runDir / "owner"; }
  fs::path copy() const { return places.runDir / "quillory.conf"; }
  static bool running() { return ::if_nametoindex("quillory") != 0; }

  static constexpr const char* kKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  fs::path bin = home.root() / "sbin";
  fs::path log = home.root() / "ran.log";
  fs::path script = home.root() / "script";
  fs::path clearing = home.root() / "clearing";
  fs::path keyFile = home.root() / "key";
  fs::path nextKey = home.root() / "next key";  // the key the switch gives the interface
  helper::Places places;
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  const std::string pathHome = path + " HOME=unset";
};

TEST_F(HelperServe, RunsWgQuickOnAPrivateCopyWithAFixedPath) {
  const std::string copy = this->copy().string();
  write(folder / "quillory.conf", kPlan);
  ::setenv("QY_SOMETHING", "x", 1);
  // No tunnel up: up alone, and the caller owns the tunnel, by its index and key.
  EXPECT_EQ(serve("up"), 0);
  EXPECT_EQ(ran(), "up " + copy + " " + pathHome + "\n" + kPlan);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(owner(), record(caller));
  struct stat info {};
  ASSERT_EQ(::stat(places.runDir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(ownerFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  // The caller's tunnel up: it goes down first, and what it set is cleared.
  fs::remove(log);
  EXPECT_EQ(serve("up"), 0);
  EXPECT_EQ(ran(), "down " + copy + " " + pathHome + "\n" + kPlan + "clear " + path + "\nup " + copy + " " +
                       pathHome + "\n" + kPlan);
  EXPECT_EQ(test::readFile(clearing), kClearScript);
  EXPECT_EQ(owner(), record(caller));

  // Down without a file: the interface's name is enough, the record goes, and what wg-quick
  // down leaves (a bare file names no DNS) is cleared.
  fs::remove(log);
  fs::remove(folder / "quillory.conf");
  EXPECT_EQ(serve("down"), 0);
  EXPECT_EQ(ran(), "down " + copy + " " + pathHome + "\n[Interface]\nclear " + path + "\n");
  EXPECT_FALSE(running());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(owner(), "(none)");

  // Down once the interface is gone: nothing for wg-quick, the clearing all the same.
  fs::remove(log);
  EXPECT_EQ(serve("down"), 0);
  EXPECT_EQ(ran(), "clear " + path + "\n");
}

TEST_F(HelperServe, RefusalsRunNothingAndWgQuicksOwn126IsNotPkexecs) {
  write(folder / "quillory.conf", "[Interface]\nPrivateKey = k\nPostUp = id\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("up"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the tunnel's configuration holds a PostUp line, which the app does not write\n");
  EXPECT_EQ(ran(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("status"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: quillory-tunnel up|down|switch\n");
  EXPECT_EQ(ran(), "");

  // wg-quick's output comes through the helper; what a failed up may have left is cleared.
  write(folder / "quillory.conf", "[Interface]\nPrivateKey = fail\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("up"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[#] ip link add quillory type wireguard\nit failed\n");
  EXPECT_NE(ran().find("clear "), std::string::npos);
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_EQ(owner(), "(none)");
}

// Taking the tunnel down only removes: anyone the policy lets run the helper may, once the
// record shows the helper brought it up. Up over it, and the switch, stay its owner's.
TEST_F(HelperServe, AnyoneTakesTheTunnelDownOnlyItsOwnerSwitchesIt) {
  const std::string copy = this->copy().string();
  write(folder / "quillory.conf", kPlan);
  const uid_t other = 65533;
  const fs::path otherHome = home.root() / "other";
  makeHome(otherHome, other, kPlan);
  ASSERT_EQ(serve("up"), 0);
  ASSERT_TRUE(running());

  const std::string another = "the tunnel was started by another user\n";
  const std::string newKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  struct Case {
    const char* why;
    std::string verb;
    uid_t who;
    fs::path at;
    int code;
    std::string said;
    std::string ran;
    bool stillUp;
  };
  const Case cases[] = {
      {"another's switch", "switch", other, otherHome, 1, another, "", true},
      {"another's up", "up", other, otherHome, 1, another, "", true},
      {"the owner's switch", "switch", caller, home.home(), 0, "", "switch " + copy + " " + pathHome + "\n" + kPlan,
       true},
      {"another's down", "down", other, otherHome, 0, "", "down " + copy + " " + pathHome + "\n" + kPlan + "clear " + path + "\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(log);
    test::writeFile(nextKey, newKey + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(serve(c.verb, c.who, c.at), c.code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(ran(), c.ran);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(running(), c.stillUp);
    EXPECT_EQ(owner(), c.stillUp ? record(caller, c.code == 0 ? newKey : kKey) : "(none)");
  }
  EXPECT_EQ(test::readFile(script), kSwitchScript);
}

// The record names the tunnel the helper brought up, not whatever runs under its name
// later: an interface made again (an administrator's own, say) or given another key is no
// one's to touch through the helper, its owner's included.
TEST_F(HelperServe, AnInterfaceThatDoesNotMatchItsRecordIsNeverTouched) {
  write(folder / "quillory.conf", kPlan);
  struct Case {
    const char* why;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the interface made again",
       [] {
         ASSERT_EQ(run({"/bin/sh", "-c", "ip link del dev quillory && ip tuntap add dev quillory mode tun"}).code, 0);
       }},
      {"another key", [&] { test::writeFile(keyFile, "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"); }},
      {"no key to read", [&] { test::writeFile(keyFile, ""); }},
      {"no record", [&] { fs::remove(ownerFile()); }},
      {"a record of the helper before", [&] { test::writeFile(ownerFile(), std::to_string(caller) + "\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    run({"/bin/sh", "-c", "ip link del dev quillory 2>/dev/null"});
    test::writeFile(keyFile, std::string(kKey) + "\n");
    ASSERT_EQ(serve("up"), 0);
    c.change();
    const unsigned index = ::if_nametoindex("quillory");
    for (const char* verb : {"down", "switch", "up"}) {
      fs::remove(log);
      testing::internal::CaptureStderr();
      EXPECT_EQ(serve(verb), 1) << verb;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "the running tunnel was not started by Quillory\n") << verb;
      EXPECT_EQ(ran(), "") << verb;
      EXPECT_EQ(::if_nametoindex("quillory"), index) << verb;
    }
  }
}

TEST_F(HelperServe, SwitchNeedsTheTunnelUp) {
  write(folder / "quillory.conf", kPlan);
  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("switch"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the tunnel is not up\n");
  EXPECT_EQ(ran(), "");
  // And a configuration to switch to.
  ASSERT_EQ(serve("up"), 0);
  fs::remove(folder / "quillory.conf");
  fs::remove(log);
  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("switch"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the tunnel's configuration was not found\n");
  EXPECT_EQ(ran(), "");
}

// A run that holds the lock past the wait: the next says so instead of waiting on.
TEST_F(HelperServe, ALockHeldPastTheWaitIsSaid) {
  write(folder / "quillory.conf", kPlan);
  ASSERT_EQ(serve("down"), 0);  // makes root's folder
  fs::remove(log);
  const int held = ::open((places.runDir / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  places.lockWait = std::chrono::milliseconds(300);
  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("up"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(helper::kBusy) + "\n");
  EXPECT_EQ(ran(), "");
  ::close(held);
  EXPECT_EQ(serve("up"), 0);
}

// A caller that ignores SIGCHLD leaves no child to wait for: that is a failure, not a 0.
TEST_F(HelperServe, ANoChildToWaitForIsAFailure) {
  write(folder / "quillory.conf", "[Interface]\nPrivateKey = fail\n");
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  testing::internal::CaptureStderr();
  const int code = serve("up");
  testing::internal::GetCapturedStderr();
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(owner(), "(none)");
}

// A host name in the Endpoint reaches wg as an address, looked up before the lock; one that
// does not resolve (no network in this namespace) stops the run there.
TEST_F(HelperServe, AnEndpointsHostNameReachesWgAsAnAddress) {
  std::string text = kPlan;
  text.replace(text.find("192.0.2.1:51820"), 15, "localhost:51820");
  write(folder / "quillory.conf", text);
  ASSERT_EQ(serve("up"), 0);
  const std::string given = ran().substr(ran().find('\n') + 1);
  const auto with = [](const std::string& address) { return std::string(kPlan).replace(kPlan.find("192.0.2.1"), 9, address); };
  EXPECT_TRUE(given == with("127.0.0.1") || given == with("[::1]")) << given;

  fs::remove(log);
  text.replace(text.find("localhost"), 9, "no-such-host.invalid");
  write(folder / "quillory.conf", text);
  testing::internal::CaptureStderr();
  EXPECT_EQ(serve("switch"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the tunnel's server name could not be resolved\n");
  EXPECT_EQ(ran(), "");
}

std::string withKey(const std::string& key) {
  std::string text = kPlan;
  const std::size_t at = text.find("PrivateKey = ") + 13;
  return text.replace(at, text.find('\n', at) - at, key);
}

// Runs at once, each in a process of its own as pkexec would start them: every wg-quick
// reads its own caller's configuration, from start to end of its run.
TEST_F(HelperServe, TwoRunsAtOnceEachHandWgQuickTheirOwnConfiguration) {
  test::writeFile(bin / "wg-quick", "#!/bin/sh\nfirst=$(grep PrivateKey \"$2\")\n"
                                    "echo \"$PPID $first/$(grep PrivateKey \"$2\")\" >> " +
                                        sq(log.string()) + "\n");
  struct Case {
    const char* why;
    bool twoAccounts;
  };
  const Case cases[] = {{"two users", true}, {"one user twice", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.twoAccounts && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.why << "\": needs root to be two users\n";
      continue;
    }
    const uid_t second = c.twoAccounts ? 65533 : caller;
    const fs::path secondHome = home.root() / (std::string("second ") + c.why);
    write(folder / "quillory.conf", withKey("first-callers-key"));
    makeHome(secondHome, second, withKey("second-callers-key"));
    fs::remove(log);
    std::map<pid_t, std::string> keyOf;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = [&](uid_t who, const fs::path& at) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(helper::serve("up", who, at, places));
        return pid;
      };
      const pid_t first = start(caller, home.home());
      const pid_t other = start(second, secondHome);
      keyOf[first] = "PrivateKey = first-callers-key";
      keyOf[other] = "PrivateKey = second-callers-key";
      for (const pid_t pid : {first, other}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
    int runs = 0;
    int wrong = 0;
    std::istringstream lines(ran());
    for (std::string line; std::getline(lines, line); ++runs) {
      const std::size_t space = line.find(' ');
      const std::string expected = keyOf[static_cast<pid_t>(std::stol(line.substr(0, space)))];
      wrong += line.substr(space + 1) == expected + "/" + expected ? 0 : 1;
    }
    EXPECT_EQ(runs, 2 * kRounds);
    EXPECT_EQ(wrong, 0) << "runs that read another run's configuration";
    EXPECT_FALSE(fs::exists(copy()));
  }
}

// The caller reads the helper's output through a pipe and goes away half way: wg-quick as
// root runs to its end all the same (a half-run wg-quick leaves resolvconf's entry behind).
TEST_F(HelperServe, AReaderThatGoesAwayEndsNothing) {
  write(folder / "quillory.conf", kPlan);
  const fs::path finished = home.root() / "finished";
  // More than a pipe holds, written by the shell itself: a shell that writes to a pipe
  // nobody reads is ended by SIGPIPE, as bash running wg-quick is.
  test::writeFile(bin / "wg-quick", "#!/bin/sh\necho 'first line' >&2\nsleep 0.2\ni=0\nwhile [ $i -lt 2000 ]; do\n"
                                    "  echo \"line $i of what wg-quick says, long enough to fill a pipe\" >&2\n"
                                    "  i=$((i + 1))\ndone\necho done > " +
                                        sq(finished.string()) + "\n");
  enum class Reader { stays, leavesAtTheFirstLine, neverReads, stopsReading };
  struct Case {
    const char* why;
    Reader reader;
  };
  const Case cases[] = {
      {"a reader that stays", Reader::stays},
      {"a reader that leaves at the first line", Reader::leavesAtTheFirstLine},
      {"a reader gone before anything", Reader::neverReads},
      {"a reader that stops reading and stays", Reader::stopsReading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(finished);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The helper's output and error, both to the caller, as the app's run of pkexec has them.
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::_exit(helper::serve("up", caller, home.home(), places));
    }
    ::close(out[1]);
    std::string heard;
    if (c.reader == Reader::neverReads) ::close(out[0]);
    if (c.reader == Reader::stays || c.reader == Reader::leavesAtTheFirstLine) {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        heard.append(chunk, static_cast<std::size_t>(n));
        if (c.reader == Reader::leavesAtTheFirstLine && heard.find('\n') != std::string::npos) break;
      }
      ::close(out[0]);
    }
    int status = 0;
    bool ended = false;
    if (c.reader == Reader::stopsReading) {
      // A helper that waits for this reader would wait for ever: give it far longer than
      // it needs, then let it go and say so.
      for (int i = 0; i < 300 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(ended) << "the helper waited on a reader that had stopped reading";
      ::close(out[0]);
    }
    if (!ended) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(WIFEXITED(status)) << "the helper was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(finished)) << "wg-quick was ended half way";
    EXPECT_FALSE(fs::exists(copy()));
    if (c.reader == Reader::stays) {
      EXPECT_EQ(heard.rfind("first line\nline 0 of", 0), 0u) << heard.substr(0, 100);
      EXPECT_NE(heard.find("line 1999 of what wg-quick says"), std::string::npos);
    }
  }
}

// The built program refuses to run other than through pkexec.
TEST(HelperProgram, NeedsPkexecsCaller) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  };
  const std::string program = QY_HELPER_PROGRAM;
  const Case cases[] = {
      {{"/usr/bin/env", "-u", "PKEXEC_UID", program, "up"}, 1, "quillory-tunnel runs through pkexec\n"},
      {{"/usr/bin/env", "PKEXEC_UID=0; id", program, "up"}, 1, "quillory-tunnel runs through pkexec\n"},
      {{"/usr/bin/env", "PKEXEC_UID=0", program}, 2, "usage: quillory-tunnel up|down|switch\n"},
      {{"/usr/bin/env", "PKEXEC_UID=0", program, "up", "/tmp/x.conf"}, 2, "usage: quillory-tunnel up|down|switch\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.args);
    if (::geteuid() != 0) {
      EXPECT_EQ(outcome.code, 1);
      continue;
    }
    EXPECT_EQ(outcome.code, c.code) << outcome.output;
    EXPECT_EQ(outcome.output, c.output);
  }
}

}  // namespace
}  // namespace qy
