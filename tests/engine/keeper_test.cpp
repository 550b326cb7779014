// The keeper of a running tunnel: when it counts the tunnel dead, when it asks for a
// renewal, and how it waits after one failed.
#include "engine/keeper.h"

#include <gtest/gtest.h>

#include "engine/silence.h"
#include "tests/engine/engine_fixture.h"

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

}  // namespace
}  // namespace qy
