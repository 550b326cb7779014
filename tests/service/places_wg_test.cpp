// The end of places on a real WireGuard server side: the reference service with
// --wg-interface on a wireguard-go interface inside a network namespace the test makes and
// removes. The peers are read from `wg show`, never from the service, so nothing but the
// service's own timer can end a place while the test waits.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "service/servers.h"
#include "storage/keys.h"
#include "tests/service/refservice.h"
#include "tunnel/process.h"

namespace qy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::RefService;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

constexpr const char* kInside = "QY_SERVICE_NETNS";  // set in the run inside the namespace
constexpr const char* kWg = "qyend";
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string newPublicKey() { return keys::publicKey(keys::newPrivateKey()).value_or(""); }

std::vector<std::string> peers() { return lines(run({"wg", "show", kWg, "peers"}).output); }

// When `key` was first seen no longer a peer, polling `wg show` until the deadline.
std::optional<steady_clock::time_point> goneBy(const std::string& key, steady_clock::time_point deadline) {
  while (steady_clock::now() < deadline) {
    const auto list = peers();
    if (std::find(list.begin(), list.end(), key) == list.end()) return steady_clock::now();
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::nullopt;
}

long long msBetween(steady_clock::time_point from, steady_clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Removes the namespace and whatever runs in it, even after a failure.
class Namespace {
public:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  ~Namespace() {
    for (const std::string& pid : lines(run({"/sbin/ip", "netns", "pids", name_}).output)) {
      if (pid.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    }
    run({"/sbin/ip", "netns", "del", name_});
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  const std::string& name() const { return name_; }

private:
  std::string name_;
};

// Namespaces of earlier runs that were killed before they could clean up.
void sweepStale() {
  for (const std::string& line : lines(run({"/sbin/ip", "netns", "list"}).output)) {
    const std::string name = line.substr(0, line.find(' '));
    const std::string pid = name.starts_with("qy-end-") ? name.substr(7) : "";
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && !fs::exists("/proc/" + pid)) {
      Namespace stale(name);
    }
  }
}

class ServiceWireGuard : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it makes a network namespace and a WireGuard interface";
  }

  // True in the run inside the namespace; otherwise runs this test there and reports it.
  static bool inside() {
    if (std::getenv(kInside) != nullptr) return true;
    // Other runs that make namespaces wait for this one, and this one for them.
    const int lock = ::open("/tmp/qy-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    sweepStale();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = std::string(info->test_suite_name()) + "." + info->name();
    {
      Namespace ns("qy-end-" + std::to_string(::getpid()));
      const Outcome added = run({"/sbin/ip", "netns", "add", ns.name()});
      EXPECT_EQ(added.code, 0) << added.output;
      if (added.code == 0) {
        // wireguard-go's control socket lives in /run/wireguard, which network namespaces
        // share: a private tmpfs there (in the mount namespace ip netns exec makes) keeps
        // this interface apart from every other.
        const std::string wg = kWg;
        const std::string setup =
            "mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 qy-service-test /run/wireguard || exit 3\n"
            "ip link set lo up\n"
            "WG_PROCESS_FOREGROUND=1 wireguard-go " + wg + " >/dev/null 2>&1 </dev/null &\n"
            "i=0; while [ ! -S /run/wireguard/" + wg + ".sock ]; do\n"
            "  i=$((i+1)); [ $i -lt 100 ] || { echo 'wireguard-go did not start' >&2; exit 3; }; sleep 0.05\n"
            "done\n"
            "wg set " + wg + " listen-port 51820 && ip addr add 10.66.4.1/16 dev " + wg +
            " && ip link set " + wg + " up || exit 3\n";
        std::error_code error;
        const std::string self = fs::read_symlink("/proc/self/exe", error).string();
        const Outcome inner = run({"/sbin/ip", "netns", "exec", ns.name(), "/bin/sh", "-c", setup + "exec \"$@\"",
                                   "sh", "/usr/bin/env", std::string(kInside) + "=" + ns.name(), self,
                                   "--gtest_filter=" + test});
        EXPECT_EQ(inner.code, 0) << inner.output;
        EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
        for (const std::string& line : lines(inner.output)) {
          if (line.starts_with("figure: ")) std::cout << line << "\n";
        }
      }
    }
    if (lock >= 0) ::close(lock);
    return false;
  }
};

TEST_F(ServiceWireGuard, JoinAddsThePeerDropTakesItAndMidnightEndsThePlace) {
  if (!inside()) return;
  RefService service({"--wg-interface", kWg, "--days", "0"});
  const std::string day = service.clock()["today"];
  // Three seconds before the end of the day, by the service's clock.
  service.setClockTo(day + "T23:59:57.000Z");
  const auto midnight = steady_clock::now() + milliseconds(3000);

  const servers::Grant dropped = servers::grant(service.base(), newPublicKey(), "", "");
  const servers::Grant kept = servers::grant(service.base(), newPublicKey(), "", "");
  EXPECT_EQ(kept.until, day) << "--days 0: good through today";
  const std::string droppedKey = service.state()["grants"][dropped.grant]["key"];
  const std::string keptKey = service.state()["grants"][kept.grant]["key"];
  servers::join(dropped);
  servers::join(kept);
  EXPECT_THAT(peers(), UnorderedElementsAre(droppedKey, keptKey));

  // Dropped: the peer goes, the service still holds the place.
  service.drop(dropped.grant);
  EXPECT_THAT(peers(), ElementsAre(keptKey));
  EXPECT_TRUE(service.state()["places"].contains(dropped.grant));
  ASSERT_LT(steady_clock::now(), midnight - milliseconds(500)) << "the setup took too long to test the day's end";

  // From here on nothing speaks to the service until the peer is gone.
  const auto gone = goneBy(keptKey, midnight + milliseconds(3000));
  ASSERT_TRUE(gone) << "the peer outlived its day by 3 s";
  const long long late = msBetween(midnight, *gone);
  std::cout << "figure: peer removed " << late << " ms after the service's midnight\n";
  EXPECT_GE(late, -100) << "removed before the day was over";
  EXPECT_LE(late, 1500);

  const json state = service.state();
  EXPECT_EQ(state["places"], json::object());
  EXPECT_EQ(state["grants"], json::object());
  EXPECT_EQ(state["clock"]["today"], test::shiftDay(day, 1));
  ASSERT_EQ(state["ended"].size(), 2u);
  for (const json& ended : state["ended"]) {
    EXPECT_EQ(ended["until"], day);
    if (ended["grant"] == kept.grant) std::cout << "figure: the service ended the place at " << ended["at"] << "\n";
  }
}

// The lead's way of moving time: libfaketime under the service, its clock file changed while
// it runs. The day jumps with no request and no timer set for it; the peer still goes.
TEST_F(ServiceWireGuard, UnderLibfaketimeAJumpOfTheSystemClockEndsThePlace) {
  if (!inside()) return;
  ASSERT_EQ(::access(kFaketime, R_OK), 0) << "libfaketime is not installed (Debian: faketime)";
  char folder[] = "/tmp/qy-service-clock.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path clockFile = fs::path(folder) / "clock";
  std::ofstream(clockFile) << "+0\n";
  const std::vector<std::pair<const char*, std::string>> vars = {
      {"LD_PRELOAD", kFaketime},
      {"FAKETIME_TIMESTAMP_FILE", clockFile.string()},
      {"FAKETIME_NO_CACHE", "1"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
  for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  std::optional<RefService> service;
  try {
    service.emplace(std::vector<std::string>{"--wg-interface", kWg, "--days", "0"});
  } catch (...) {
  }
  for (const auto& [name, value] : vars) ::unsetenv(name);
  ASSERT_TRUE(service) << "the service did not start under libfaketime";

  const json before = service->clock();
  EXPECT_EQ(before["offsetMs"], 0);
  const std::string day = before["today"];
  const servers::Grant grant = servers::grant(service->base(), newPublicKey(), "", "");
  EXPECT_EQ(grant.until, day);
  const std::string key = service->state()["grants"][grant.grant]["key"];
  servers::join(grant);
  EXPECT_THAT(peers(), ElementsAre(key));

  std::ofstream(clockFile) << "+1d\n";
  const auto jumped = steady_clock::now();
  const auto gone = goneBy(key, jumped + milliseconds(4000));
  ASSERT_TRUE(gone) << "the peer outlived the jump by 4 s";
  const long long late = msBetween(jumped, *gone);
  std::cout << "figure: peer removed " << late << " ms after the clock file moved a day on\n";
  // The file is read at every look at the clock (no cache); the service looks once a second.
  EXPECT_LE(late, 2000);

  const json after = service->clock();
  EXPECT_EQ(after["today"], test::shiftDay(day, 1)) << "the system's clock, not the offset, moved";
  EXPECT_EQ(after["offsetMs"], 0);
  service.reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qy
