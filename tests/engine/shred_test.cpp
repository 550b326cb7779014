// The tunnel's configuration and the built-in profile hold the private key: they are
// shredded, not merely removed. A hard link made beforehand keeps the same bytes in view,
// so after the tunnel lets go of the file the link must see only zeros.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "storage/bead.h"
#include "storage/private_file.h"
#include "tests/tunnel/scripted_runner.h"
#include "tunnel/linux.h"
#include "tunnel/mac.h"

namespace qy {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScriptedRunner;
using test::TempHome;

const std::string kConfig =
    "[Interface]\nPrivateKey = cXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXE=\nAddress = 10.66.1.2/32\n";

class ShredTest : public ::testing::Test {
protected:
  TempHome home;
  ScriptedRunner runner;
  int links = 0;

  void SetUp() override {
    runner.respond = [](const test::Args&) { return Outcome{0, ""}; };
    runner.executables = {"/opt/wg/wg-quick", "/opt/wg/wg", "/opt/homebrew/bin/wg-quick",
                          "/opt/homebrew/bin/wireguard-go", "/usr/sbin/resolvconf"};
  }

  // Writes the file as the program would, links it, runs what should shred it, and gives
  // what the link sees afterwards.
  std::string seenAfter(const std::string& name, const std::function<void()>& letGo) {
    const fs::path file = Bead::dataDir() / name;
    writePrivateFile(file, kConfig);
    const fs::path link = home.root() / ("link-" + std::to_string(++links));
    fs::create_hard_link(file, link);
    letGo();
    EXPECT_FALSE(fs::exists(file)) << name;
    return readFile(link);
  }
};

TEST_F(ShredTest, ConfigurationAndProfilesAreZeroedBeforeTheyGo) {
  const std::string zeros(kConfig.size(), '\0');
  WgQuickLinuxTunnel linuxWg(runner, {"/opt/wg"}, "");
  BuiltInLinuxTunnel linuxBuiltIn(runner);
  WgQuickTunnel macWg(runner);
  BuiltInMacTunnel macBuiltIn(runner);
  const struct {
    const char* what;
    const char* name;
    std::function<void()> letGo;
  } cases[] = {
      {"wg-quick stop", "quillory.conf", [&] { linuxWg.stop(); }},
      {"wg-quick forget", "quillory.conf", [&] { linuxWg.forget(); }},
      {"NetworkManager profile forget", "Quillory.conf", [&] { linuxBuiltIn.forget(); }},
      {"macOS wg-quick stop", "quillory.conf", [&] { macWg.stop(); }},
      {"macOS profile forget", "Quillory Tunnel.mobileconfig", [&] { macBuiltIn.forget(); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seenAfter(c.name, c.letGo), zeros) << c.what;
  }
}

// The text start writes goes the same way when wg-quick refuses it.
TEST_F(ShredTest, RefusedStartShredsTheConfiguration) {
  WgQuickLinuxTunnel linuxWg(runner, {"/opt/wg"}, "");
  const std::string text = kConfig + "DNS = 10.66.4.1\n";
  const fs::path link = home.root() / "link";
  // The link is made the moment the program hands the file to wg-quick.
  runner.respond = [&](const test::Args&) {
    const fs::path file = Bead::dataDir() / "quillory.conf";
    if (!fs::exists(link) && fs::exists(file)) fs::create_hard_link(file, link);
    return Outcome{1, "wg-quick: `quillory' already exists\n"};
  };
  EXPECT_ANY_THROW(linuxWg.start(text));
  ASSERT_TRUE(fs::exists(link)) << "wg-quick was not run";
  EXPECT_FALSE(fs::exists(Bead::dataDir() / "quillory.conf"));
  EXPECT_EQ(readFile(link), std::string(text.size(), '\0'));
}

}  // namespace
}  // namespace qy
