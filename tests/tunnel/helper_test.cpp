// The administrator helper: what it lets through to wg-quick as root, and its one job.
#include "tunnel/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scripted_runner.h"
#include "tunnel/process.h"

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

// A home folder with the data folder as the app makes it, owned by the caller. As root
// the caller is nobody, so that root's own files are someone else's.
class HelperFiles : public ::testing::Test {
protected:
  void SetUp() override {
    folder = home.home() / ".local/share/quillory";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    if (::geteuid() == 0) {
      caller = 65534;
      for (const fs::path& p : {home.home(), home.home() / ".local", home.home() / ".local/share", folder}) own(p);
    }
  }
  void own(const fs::path& path) const { ASSERT_EQ(::lchown(path.c_str(), caller, caller), 0) << path; }
  fs::path write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) const {
    test::writeFile(path, text);
    fs::permissions(path, mode);
    own(path);
    return path;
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

// serve() with a wg-quick that records what it was given.
class HelperServe : public HelperFiles {
protected:
  void SetUp() override {
    HelperFiles::SetUp();
    fs::create_directories(bin);
    test::writeFile(bin / "wg-quick",
                    "#!/bin/sh\n"
                    "{ echo \"$1 $2 PATH=$PATH HOME=${HOME-unset}\"; cat \"$2\"; } >> " +
                        sq(log.string()) +
                        "\n"
                        "[ \"$1\" = up ] && [ -n \"$(grep -i fail \"$2\")\" ] && { echo '[#] ip link add quillory "
                        "type wireguard'; echo 'it failed' >&2; exit 126; }\n"
                        "exit 0\n");
    fs::permissions(bin / "wg-quick", fs::perms::owner_all);
    // "lo" always exists: a stale tunnel to take down first.
    places = {bin / "wg-quick", home.root() / "run", "lo"};
  }

  fs::path bin = home.root() / "sbin";
  fs::path log = home.root() / "wg-quick.log";
  helper::Places places;
};

TEST_F(HelperServe, RunsWgQuickOnAPrivateCopyWithAFixedPath) {
  const fs::path copy = home.root() / "run/quillory.conf";
  write(folder / "quillory.conf", kPlan);
  ::setenv("QY_SOMETHING", "x", 1);
  EXPECT_EQ(helper::serve("up", caller, home.home(), places), 0);
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin HOME=unset";
  EXPECT_EQ(test::readFile(log), "down " + copy.string() + " " + path + "\n" + kPlan + "up " + copy.string() + " " +
                                     path + "\n" + kPlan);
  EXPECT_FALSE(fs::exists(copy));
  struct stat info {};
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // No interface of that name: up alone.
  fs::remove(log);
  places.interface = "qy-none";
  EXPECT_EQ(helper::serve("up", caller, home.home(), places), 0);
  EXPECT_EQ(test::readFile(log), "up " + copy.string() + " " + path + "\n" + kPlan);

  fs::remove(log);
  fs::remove(folder / "quillory.conf");
  EXPECT_EQ(helper::serve("down", caller, home.home(), places), 0);
  EXPECT_EQ(test::readFile(log), "down " + copy.string() + " " + path + "\n[Interface]\n");
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(HelperServe, RefusalsRunNothingAndWgQuicksOwn126IsNotPkexecs) {
  write(folder / "quillory.conf", "[Interface]\nPrivateKey = k\nPostUp = id\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(helper::serve("up", caller, home.home(), places), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the tunnel's configuration holds a PostUp line, which the app does not write\n");
  EXPECT_FALSE(fs::exists(log));

  testing::internal::CaptureStderr();
  EXPECT_EQ(helper::serve("status", caller, home.home(), places), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "usage: quillory-tunnel up|down\n");
  EXPECT_FALSE(fs::exists(log));

  write(folder / "quillory.conf", "[Interface]\nPrivateKey = fail\n");
  EXPECT_EQ(helper::serve("up", caller, home.home(), places), 1);
  EXPECT_FALSE(fs::exists(home.root() / "run/quillory.conf"));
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
      {{"/usr/bin/env", "PKEXEC_UID=0", program}, 2, "usage: quillory-tunnel up|down\n"},
      {{"/usr/bin/env", "PKEXEC_UID=0", program, "up", "/tmp/x.conf"}, 2, "usage: quillory-tunnel up|down\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.args);
    if (::geteuid() != 0 && c.code == 1) {
      EXPECT_EQ(outcome.code, 1);
      continue;
    }
    EXPECT_EQ(outcome.code, c.code) << outcome.output;
    EXPECT_EQ(outcome.output, c.output);
  }
}

}  // namespace
}  // namespace qy
