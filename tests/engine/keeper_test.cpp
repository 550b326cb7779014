// The keeper of a running tunnel: when it counts the tunnel dead, when it asks for a
// renewal, and how it waits after one failed.
#include "engine/keeper.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/silence.h"
#include "service/failures.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/scripted_service.h"
#include "tunnel/helper.h"

namespace qy {
namespace {

constexpr std::int64_t kLimit = Silence::kLimitMs;

TEST(SilenceTest, DeadOnlyWhenNothingComesBackWhileSomethingGoesOut) {
  struct Case {
    const char* what;
    Traffic later;          // the counters at kLimit + 1 after a first reading of {100, 100}
    std::int64_t at;        // when that second reading is taken
    bool dead;
  };
  const Case cases[] = {
      {"sent, nothing back, past the limit", {100, 160}, kLimit + 1, true},
      {"sent, nothing back, at the limit", {100, 160}, kLimit, false},
      {"something came back", {101, 160}, kLimit + 1, false},
      {"nothing went out either", {100, 100}, kLimit + 1, false},
      {"counters went back: a new interface", {0, 10}, kLimit + 1, false},
      {"another index: a new interface", {100, 160, 1}, kLimit + 1, false},
  };
  for (const Case& c : cases) {
    Silence silence;
    silence.see({100, 100}, 0);
    silence.see(c.later, c.at);
    EXPECT_EQ(silence.dead(c.at), c.dead) << c.what;
  }
}

TEST(SilenceTest, CountsFromTheLastAnswer) {
  Silence silence;
  silence.see({100, 100}, 0);
  silence.see({200, 150}, 60'000);  // an answer a minute in
  silence.see({200, 400}, 60'000 + kLimit);
  EXPECT_FALSE(silence.dead(60'000 + kLimit));
  EXPECT_TRUE(silence.dead(60'001 + kLimit));
  silence.forget();
  EXPECT_FALSE(silence.dead(10 * kLimit));
}

class KeeperTest : public testing::EngineFixture {
protected:
  std::int64_t now = 0;
  Keeper keeper{engine, tunnel, [this] { return now; }};
};

TEST_F(KeeperTest, NothingRunsNothingIsDone) {
  day = "2026-03-05";  // a key from days ago: due at the next connect, not before
  storeReadyToConnect();
  store.put("key-made", "2026-03-01");
  keeper.pass();
  EXPECT_EQ(tunnel.calls, std::vector<std::string>{"traffic"});
  EXPECT_FALSE(keeper.dead());
}

TEST_F(KeeperTest, ACurrentTunnelIsOnlyWatched) {
  storeReadyToConnect();
  tunnel.running = true;
  tunnel.counters = Traffic{100, 100};
  keeper.pass();
  now = kLimit + 1;
  tunnel.counters = Traffic{150, 200};
  keeper.pass();
  EXPECT_EQ(tunnel.count("renew") + tunnel.count("stop") + tunnel.count("up"), 0);
  EXPECT_FALSE(keeper.dead());
  EXPECT_EQ(keeper.trouble(), "");
}

// Out of reach (nothing listens at the fixture's service): the failure is kept for the page,
// the old tunnel stays, and the next try waits a minute, then two.
TEST_F(KeeperTest, AFailedRenewalIsSaidAndTriedAgainLater) {
  storeReadyToConnect();
  tunnel.running = true;
  tunnel.counters = Traffic{100, 100};
  day = "2026-03-02";
  const auto tries = [this] { return tunnel.count("wantsPlan"); };
  keeper.pass();
  EXPECT_EQ(tries(), 1);
  EXPECT_EQ(keeper.trouble(), "our server could not be reached");
  EXPECT_TRUE(tunnel.running);
  EXPECT_EQ(tunnel.count("renew") + tunnel.count("stop"), 0);

  const std::pair<std::int64_t, int> schedule[] = {
      {Keeper::kFirstWaitMs - 1, 1}, {Keeper::kFirstWaitMs, 2},
      {3 * Keeper::kFirstWaitMs - 1, 2}, {3 * Keeper::kFirstWaitMs, 3}};
  for (const auto& [at, expected] : schedule) {
    now = at;
    keeper.pass();
    EXPECT_EQ(tries(), expected) << "at " << at;
  }
}

TEST_F(KeeperTest, ADeadTunnelIsSaidAndPutBackWhenTheServiceCannotBeReached) {
  storeReadyToConnect();
  tunnel.running = true;
  tunnel.start(plan::config(testing::kSomeKey, testing::somePlace("2026-03-31"), false));
  const std::string running = tunnel.started.back();
  tunnel.counters = Traffic{100, 100};
  keeper.pass();
  now = kLimit + 1;
  tunnel.counters = Traffic{100, 400};
  tunnel.calls.clear();
  keeper.pass();
  EXPECT_TRUE(keeper.dead());
  EXPECT_EQ(tunnel.count("stop"), 0) << "said for one look first";
  now += 5000;
  keeper.pass();
  EXPECT_EQ(tunnel.count("stop"), 1);
  EXPECT_EQ(keeper.trouble(), "our server could not be reached");
  EXPECT_TRUE(tunnel.running) << "back up as it was";
  EXPECT_EQ(tunnel.started.back(), running);
}

// Whose the running tunnel is: the interface this program brought up (its index marked at
// the start), or one it started before it marked them (its configuration still kept).
// Another's (another user's, an administrator's) is watched for nothing and never renewed.
TEST_F(KeeperTest, OnlyThisProgramsTunnelIsRenewed) {
  struct Case {
    const char* what;
    std::optional<std::string> mark;
    bool left;  // the configuration kept since this program's start
    bool tried;
  };
  const Case cases[] = {
      {"marked: this interface", "7", false, true},
      {"marked: an earlier interface of the name", "5", true, false},
      {"disowned: the helper said it is another's", "none", true, false},
      {"unmarked, started here before marks", std::nullopt, true, true},
      {"unmarked, nothing started here", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    day = "2026-03-01";
    storeReadyToConnect();
    c.mark ? store.put("tunnel", *c.mark) : store.remove("tunnel");
    tunnel.running = true;
    tunnel.left = c.left;
    tunnel.counters = Traffic{100, 100, 7};
    tunnel.calls.clear();
    Keeper fresh{engine, tunnel, [this] { return now; }};
    day = "2026-03-02";  // the key is due a new one
    now = 0;
    fresh.pass();
    now = kLimit + 1;
    tunnel.counters = Traffic{100, 900, 7};  // and nothing comes back
    fresh.pass();
    EXPECT_EQ(tunnel.count("wantsPlan") > 0, c.tried) << c.what;
    EXPECT_EQ(fresh.dead(), c.tried) << c.what;
    EXPECT_EQ(tunnel.count("stop"), 0) << c.what;
  }
}

// A dead tunnel found to be another's when it is renewed: the helper refuses the start
// (the service played by the test, so the renewal gets that far).
TEST_F(KeeperTest, ATunnelTheHelperSaysIsAnothersIsLeftAlone) {
  const std::string base = "https://service.example";
  const std::string peers = "https://peer.example/v1/tunnel/peers";
  testing::ScriptedService service;
  service.answers["POST " + base + "/v1/vpn/grant"] = {
      200, nlohmann::json{{"grant", "g-1"}, {"until", "2026-03-31"}, {"endpoint", "192.0.2.1:51820"}, {"peers", peers}}
               .dump()};
  service.answers["POST " + peers] = {200, nlohmann::json{{"address", "10.66.1.2/32"},
                                                          {"server_public_key", testing::somePlace("").serverPublicKey},
                                                          {"dns", "192.0.2.53"}}
                                               .dump()};
  Engine served = makeEngine(base);
  Keeper watching{served, tunnel, [this] { return now; }};
  storeReadyToConnect();
  tunnel.running = true;
  tunnel.counters = Traffic{100, 100, 3};
  tunnel.onStart = [](const std::string&) { throw servers::Refused(helper::kAnotherUsers); };
  watching.pass();
  now = kLimit + 1;
  tunnel.counters = Traffic{100, 400, 3};
  watching.pass();
  ASSERT_TRUE(watching.dead());
  now += 5000;
  watching.pass();
  EXPECT_EQ(watching.trouble(), helper::kAnotherUsers);
  EXPECT_EQ(store.get("tunnel"), "none");
  EXPECT_FALSE(watching.dead());
  const int starts = tunnel.count("start");
  EXPECT_GT(starts, 0);
  for (now += Keeper::kLongestWaitMs; now < 3 * Keeper::kLongestWaitMs; now += 5000) watching.pass();
  EXPECT_EQ(tunnel.count("start"), starts) << "never tried again";
}

TEST_F(KeeperTest, AConnectMarksItsInterfaceAndADisconnectForgetsIt) {
  storeReadyToConnect();
  tunnel.onStart = [this](const std::string&) { tunnel.counters = Traffic{0, 0, 12}; };
  engine.connect();
  EXPECT_EQ(store.get("tunnel"), "12");
  EXPECT_TRUE(engine.ours());
  tunnel.counters = Traffic{0, 0, 13};  // gone, and another of the name in its place
  EXPECT_FALSE(engine.ours());
  engine.disconnect();
  EXPECT_EQ(store.get("tunnel"), std::nullopt);
}

}  // namespace
}  // namespace qy
