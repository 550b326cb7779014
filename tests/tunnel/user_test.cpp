// A click on the bead by a normal user on a machine with WireGuard's tools but neither
// resolvconf nor pkexec: the connect binding says what to install and the service sees
// nothing. The test runs itself again as nobody, in a mount namespace of its own where
// whatever resolvconf or pkexec this machine has is hidden.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/connection_bindings.h"
#include "app/replies.h"
#include "engine/engine.h"
#include "scripted_runner.h"
#include "service/http.h"
#include "storage/bead.h"
#include "tests/service/refservice.h"
#include "tunnel/linux.h"

namespace qy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBase = "QY_CLICK_BASE";  // set in the run as nobody
constexpr const char* kCa = "QY_CLICK_CA";

const std::string kSentence =
    "WireGuard's tools are here, but the tunnel also needs resolvconf to set its DNS and pkexec to ask for your "
    "password. Run: sudo apt install openresolv pkexec. Then click the bead again.";

std::string selfPath() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).string();
}

// The click itself, as the window would make it: the state the page reads, then connect.
void clickAsTheUser() {
  ASSERT_NE(::geteuid(), 0u);
  http::useCaBundle(std::getenv(kCa));
  Tunnel& tunnel = systemTunnel();
  Bead store;
  Bead companion(Bead::dataDir() / "companion");
  Engine engine(store, tunnel, std::getenv(kBase));
  const ui::Connection c{engine, tunnel, companion, [](const std::string&) {}, "https://quillory.example/"};

  const json state = ui::guarded([&](const std::string& r) { return ui::state(c, r); }, "[]");
  EXPECT_EQ(state["missing"], kSentence);
  EXPECT_NE(state["missingLink"], "");
  EXPECT_EQ(state["up"], false);
  EXPECT_EQ(state["builtIn"], false);
  const json reply = ui::guarded([&](const std::string& r) { return ui::connect(c, r); }, "[]");
  EXPECT_EQ(ui::compact(reply), ui::compact(json{{"error", kSentence}, {"ok", false}}));
  EXPECT_FALSE(store.get("place")) << "no place was taken";
  EXPECT_FALSE(fs::exists(Bead::dataDir() / "quillory.conf"));
}

TEST(ClickAsAUser, WithoutPkexecOrResolvconfSpendsNothingAndSaysWhatToInstall) {
  if (std::getenv(kBase) != nullptr) return clickAsTheUser();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a test as nobody in a mount namespace of its own";
  ASSERT_EQ(::access("/usr/bin/wg-quick", X_OK), 0) << "wg-quick is not installed (Debian: wireguard-tools)";
  ASSERT_EQ(::access("/usr/bin/wg", X_OK), 0);
  test::RefService service;
  test::TempHome home;
  // A home of nobody's own, with the service's CA where nobody may read it.
  const fs::path ca = home.home() / "ca.pem";
  fs::copy_file(service.ca(), ca);
  fs::permissions(home.root(), fs::perms(0755));
  ASSERT_EQ(run({"/bin/chown", "-R", "nobody:nogroup", home.home().string()}).code, 0);

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // unshare keeps its mounts private, so the machine's own tools stay as they are.
  const std::string hide =
      "for f in /usr/bin/pkexec /bin/pkexec /usr/bin/resolvconf /bin/resolvconf /usr/sbin/resolvconf "
      "/sbin/resolvconf; do if [ -e \"$f\" ]; then mount --bind /dev/null \"$f\" || exit 3; fi; done; exec \"$@\"";
  const Outcome outcome =
      run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", hide, "sh", "/usr/bin/setpriv",
           "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env", "-i", "HOME=" + home.home().string(),
           "PATH=/usr/bin:/bin", std::string(kBase) + "=" + service.base(), std::string(kCa) + "=" + ca.string(),
           selfPath(), "--gtest_filter=" + filter});
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.output;

  // Nothing reached the service: no grant, no join, not even a connection.
  EXPECT_EQ(service.requests(), json::array()) << service.requests().dump();
  EXPECT_EQ(service.connections(), 0);
  EXPECT_EQ(service.control("GET", "state")["grants"], json::object());
}

}  // namespace
}  // namespace qy
