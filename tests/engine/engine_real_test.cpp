// The engine and the connection bindings against the reference service: what is sent,
// in what order, and what the store holds afterwards, day by day.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/connection_bindings.h"
#include "app/replies.h"
#include "engine/engine.h"
#include "engine/plan.h"
#include "service/failures.h"
#include "storage/keys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/refservice.h"

namespace qy {
namespace {

using nlohmann::json;
using test::header;
using test::RefService;
using testing::kFileKey;
using testing::snapshot;

const std::string kGrant = "POST /v1/vpn/grant";
const std::string kJoin = "POST /v1/tunnel/peers";
const std::string kLeave = "DELETE /v1/tunnel/peers";

class RoadTest : public testing::EngineFixture {
protected:
  static void SetUpTestSuite() { service = std::make_unique<RefService>(); }
  static void TearDownTestSuite() { service.reset(); }
  void SetUp() override {
    service->reset();
    day = plan::todayUtc();  // the service dates its grants by the real clock
  }

  static inline std::unique_ptr<RefService> service;
  Engine road = makeEngine(service->base());

  // "METHOD path" of every request since the last clear.
  static std::vector<std::string> routes() {
    std::vector<std::string> list;
    for (const json& q : service->requests()) {
      list.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
    }
    return list;
  }
  static json sent(std::size_t i) {
    return json::parse(service->requests().at(i)["body"].get<std::string>());
  }

  Place storedPlace() const {
    const auto place = Place::decode(store.get("place").value_or(""));
    EXPECT_TRUE(place);
    return place.value_or(Place{});
  }
  std::string storedKey() const { return store.get("wg-private").value_or(""); }
  std::string publicOf(const std::string& key) const { return keys::publicKey(key).value_or("?"); }

  // Every exception's message, or "" when there was none.
  template <class F>
  static std::string failureOf(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

TEST_F(RoadTest, DayByDay) {
  // First connect: a key dated today, a grant and a join; place and peers stored.
  road.connect();
  EXPECT_EQ(routes(), (std::vector<std::string>{kGrant, kJoin}));
  const std::string key1 = storedKey();
  EXPECT_EQ(store.get("key-made"), day);
  EXPECT_EQ(sent(0), json({{"key", publicOf(key1)}})) << "no exit chosen, no file key";
  EXPECT_EQ(header(service->requests()[0], "authorization"), json());
  const Place place1 = storedPlace();
  EXPECT_TRUE(plan::valid(place1));
  EXPECT_EQ(store.get("peers"), service->peers());
  EXPECT_EQ(place1.presharedKey, service->secret(place1.grant)) << "both ML-KEM ends agree";
  ASSERT_EQ(tunnel.started.size(), 1u);
  EXPECT_EQ(tunnel.started[0], plan::config(key1, place1, false));

  // Same UTC day: not a single connection before start.
  service->clear();
  road.connect();
  EXPECT_EQ(routes(), std::vector<std::string>{});
  EXPECT_EQ(service->connections(), 0);
  EXPECT_EQ(tunnel.started.at(1), tunnel.started[0]);

  // Next UTC day: the old grant goes back before the new one is asked for, with a new key.
  day = test::shiftDay(day, 1);
  service->clear();
  road.connect();
  EXPECT_EQ(routes(), (std::vector<std::string>{kLeave, kGrant, kJoin}));
  EXPECT_EQ(sent(0), json({{"grant", place1.grant}}));
  const std::string key2 = storedKey();
  EXPECT_NE(key2, key1);
  EXPECT_EQ(sent(1), json({{"key", publicOf(key2)}}));
  EXPECT_EQ(store.get("key-made"), day);
  EXPECT_NE(storedPlace().grant, place1.grant);
  EXPECT_FALSE(service->control("GET", "state")["grants"].contains(place1.grant));
  EXPECT_EQ(tunnel.started.at(2), plan::config(key2, storedPlace(), false));
}

TEST_F(RoadTest, LapsedPlaceIsReplacedWithoutALeave) {
  road.connect();
  const std::string key = storedKey();
  Place old = storedPlace();
  old.until = test::shiftDay(day, -1);
  store.put("place", old.encode());
  service->clear();
  road.connect();
  EXPECT_EQ(routes(), (std::vector<std::string>{kGrant, kJoin}));
  EXPECT_EQ(storedKey(), key) << "the key is still today's";
  EXPECT_NE(storedPlace().grant, old.grant);
}

TEST_F(RoadTest, MissingKeyDateRenewsTheKeyAndGivesThePlaceBackFirst) {
  road.connect();
  const std::string key = storedKey();
  const std::string grant = storedPlace().grant;
  store.remove("key-made");
  service->clear();
  road.connect();
  EXPECT_EQ(routes(), (std::vector<std::string>{kLeave, kGrant, kJoin}));
  EXPECT_EQ(sent(0), json({{"grant", grant}}));
  EXPECT_NE(storedKey(), key);
  EXPECT_EQ(store.get("key-made"), day);
}

// The place belongs to the key it was granted for: with that key gone (deleted, or a store
// line lost on load) a new key cannot use it, so it goes back before the new grant.
TEST_F(RoadTest, NewKeyWhileAPlaceIsStoredGivesThePlaceBackFirst) {
  road.connect();
  const std::string key = storedKey();
  const std::string grant = storedPlace().grant;
  store.remove("wg-private");
  service->clear();
  road.connect();
  EXPECT_EQ(routes(), (std::vector<std::string>{kLeave, kGrant, kJoin}));
  EXPECT_EQ(sent(0), json({{"grant", grant}}));
  EXPECT_NE(storedKey(), key);
  EXPECT_EQ(sent(1), json({{"key", publicOf(storedKey())}}));
  EXPECT_NE(storedPlace().grant, grant);
  EXPECT_FALSE(service->control("GET", "state")["grants"].contains(grant));
  EXPECT_EQ(tunnel.started.back(), plan::config(storedKey(), storedPlace(), false));
}

TEST_F(RoadTest, DamagedKeyWithoutAPlaceSendsNothing) {
  store.put("wg-private", "AAAA");
  store.put("key-made", day);
  service->clear();
  EXPECT_EQ(failureOf([&] { road.connect(); }),
            "the key on this computer is damaged; walk away and connect again");
  EXPECT_EQ(service->connections(), 0);
  EXPECT_EQ(tunnel.count("start"), 0);
}

TEST_F(RoadTest, ExitChoiceAndSignInSendOnlyWhatTheyMust) {
  road.connect();
  road.chooseExit("de-fra");  // a new exit: the place goes back at once
  EXPECT_EQ(store.get("place"), std::nullopt);
  road.connect();
  const Place atExit = storedPlace();

  service->clear();
  for (const char* id : {"de-fra", "", "DE-FRA"}) road.chooseExit(id);
  EXPECT_FALSE(road.signIn(std::string(63, 'a')));
  EXPECT_EQ(storedPlace(), atExit) << "a refused key keeps the place";
  EXPECT_TRUE(road.signIn(service->fileKey()));
  EXPECT_EQ(store.get("place"), std::nullopt);
  EXPECT_EQ(routes(), std::vector<std::string>{}) << "nothing sent, not even the leave";
  EXPECT_EQ(service->connections(), 0);

  road.connect();
  EXPECT_EQ(routes(), (std::vector<std::string>{kGrant, kJoin}));
  EXPECT_EQ(sent(0), json({{"exit", "de-fra"}, {"key", publicOf(storedKey())}}));
  EXPECT_EQ(header(service->requests()[0], "authorization"), "Bearer " + service->fileKey());
}

TEST_F(RoadTest, ChoosingAnotherExitGivesThePlaceBack) {
  road.connect();
  const std::string grant = storedPlace().grant;
  service->clear();
  road.chooseExit("nl-ams");
  EXPECT_EQ(routes(), std::vector<std::string>{kLeave});
  EXPECT_EQ(sent(0), json({{"grant", grant}}));
  EXPECT_EQ(road.chosenExit(), "nl-ams");
}

TEST_F(RoadTest, WhatSurvivesAFailure) {
  // A grant that is not ready: the new key stays, no place is stored.
  service->control("POST", "ready", {{"ready", false}});
  EXPECT_EQ(failureOf([&] { road.connect(); }), "not yet");
  const std::string key = storedKey();
  EXPECT_TRUE(keys::publicKey(key));
  EXPECT_EQ(store.get("key-made"), day);
  EXPECT_EQ(store.get("place"), std::nullopt);
  service->control("POST", "ready", {{"ready", true}});

  // A full tunnel server, and a join whose place breaks the rules: still no place.
  service->control("POST", "capacity", {{"places", 0}});
  EXPECT_EQ(failureOf([&] { road.connect(); }), "the tunnel's server is full");
  EXPECT_EQ(store.get("place"), std::nullopt);
  service->control("POST", "capacity", {{"places", 10}});
  service->misbehave({{"path", "/v1/tunnel/peers"},
                      {"method", "POST"},
                      {"times", 1},
                      {"json",
                       {{"address", "10.67.0.2/32"},
                        {"server_public_key", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="},
                        {"dns", "192.0.2.53"}}}});
  EXPECT_EQ(failureOf([&] { road.connect(); }),
            "the tunnel's server answered something we will not use");
  EXPECT_EQ(store.get("place"), std::nullopt);
  EXPECT_EQ(storedKey(), key) << "one key for the whole day";

  // A tunnel that does not start keeps the new place for the next connect.
  tunnel.onStart = [](const std::string&) { throw servers::Refused("User canceled"); };
  EXPECT_EQ(failureOf([&] { road.connect(); }), "User canceled");
  const Place kept = storedPlace();
  tunnel.onStart = nullptr;
  service->clear();
  road.connect();
  EXPECT_EQ(routes(), std::vector<std::string>{});
  EXPECT_EQ(storedPlace(), kept);

  // Next day with the service refusing the grant: the old place stays given back.
  day = test::shiftDay(day, 1);
  service->misbehave({{"path", "/v1/vpn/grant"}, {"status", 500}, {"error", "down for a moment"}});
  service->clear();
  EXPECT_EQ(failureOf([&] { road.connect(); }), "down for a moment");
  EXPECT_EQ(routes(), (std::vector<std::string>{kLeave, kGrant}));
  EXPECT_EQ(store.get("place"), std::nullopt);
  EXPECT_NE(storedKey(), key);
  EXPECT_EQ(store.get("key-made"), day);
}

TEST_F(RoadTest, WalkAwayGivesThePlaceBackAndWipes) {
  road.connect();
  road.chooseExit("nl-ams");
  road.connect();
  const std::string grant = storedPlace().grant;
  tunnel.onForget = [] { throw std::runtime_error("could not write quillory.conf"); };
  service->clear();
  road.walkAway();
  EXPECT_EQ(routes(), std::vector<std::string>{kLeave});
  EXPECT_EQ(sent(0), json({{"grant", grant}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(store.get("peers"), std::nullopt);
}

// A tunnel left running across days is renewed in place: the new place is joined through
// the old tunnel, the tunnel moves over, and only then is the old place left.
TEST_F(RoadTest, RenewalOfARunningTunnel) {
  road.connect();
  const std::string key1 = storedKey();
  const Place place1 = storedPlace();

  // Off, or on the same day: nothing at all.
  service->clear();
  EXPECT_FALSE(road.renewalDue());
  EXPECT_FALSE(road.renew());
  tunnel.running = false;
  day = test::shiftDay(day, 1);
  EXPECT_TRUE(road.renewalDue());
  EXPECT_FALSE(road.renew()) << "a tunnel that is off renews at its next connect";
  EXPECT_EQ(service->connections(), 0);

  tunnel.running = true;
  tunnel.calls.clear();
  EXPECT_TRUE(road.renew());
  EXPECT_EQ(routes(), (std::vector<std::string>{kGrant, kJoin, kLeave}));
  EXPECT_EQ(sent(2), json({{"grant", place1.grant}}));
  const std::string key2 = storedKey();
  EXPECT_NE(key2, key1);
  EXPECT_EQ(sent(0), json({{"key", publicOf(key2)}}));
  EXPECT_EQ(store.get("key-made"), day);
  EXPECT_EQ(tunnel.count("stop"), 0) << "no break beyond the switch";
  EXPECT_EQ(tunnel.count("start"), 0);
  ASSERT_EQ(tunnel.renewed.size(), 1u);
  EXPECT_EQ(tunnel.renewed[0], plan::config(key2, storedPlace(), false));
  EXPECT_EQ(storedPlace().presharedKey, service->secret(storedPlace().grant));
  EXPECT_FALSE(service->control("GET", "state")["grants"].contains(place1.grant));
  EXPECT_FALSE(road.renewalDue());

  // Dead on a current place: down, the old place left, a new one joined, up again.
  service->clear();
  tunnel.calls.clear();
  const Place place2 = storedPlace();
  EXPECT_TRUE(road.renew(true));
  EXPECT_EQ(routes(), (std::vector<std::string>{kLeave, kGrant, kJoin}));
  EXPECT_EQ(sent(0), json({{"grant", place2.grant}}));
  EXPECT_EQ(storedKey(), key2) << "the key is still today's";
  EXPECT_EQ(tunnel.calls.front(), "wantsPlan");
  EXPECT_EQ(tunnel.count("stop"), 1);
  EXPECT_EQ(tunnel.started.back(), plan::config(key2, storedPlace(), false));

  // A lapsed place is over on the server too: down, no leave, a new grant, up.
  Place lapsed = storedPlace();
  lapsed.until = test::shiftDay(day, -1);
  store.put("place", lapsed.encode());
  service->clear();
  EXPECT_TRUE(road.renewalDue());
  EXPECT_TRUE(road.renew());
  EXPECT_EQ(routes(), (std::vector<std::string>{kGrant, kJoin}));
  EXPECT_TRUE(tunnel.running);
}

TEST_F(RoadTest, AFailedRenewalLeavesTheRunningTunnelAsItWas) {
  road.connect();
  day = test::shiftDay(day, 1);
  const std::string before = snapshot(file);
  const Place held = storedPlace();

  // The grant refused: nothing stored, nothing switched, the old place still held.
  service->misbehave({{"path", "/v1/vpn/grant"}, {"times", 1}, {"status", 500}, {"error", "down for a moment"}});
  EXPECT_EQ(failureOf([&] { road.renew(); }), "down for a moment");
  EXPECT_EQ(snapshot(file), before);
  EXPECT_EQ(tunnel.count("renew") + tunnel.count("stop"), 0);

  // The switch refused: the store as it was, and the new place given back at once.
  tunnel.onRenew = [](const std::string&) { throw servers::Refused("the password was not given"); };
  service->clear();
  EXPECT_EQ(failureOf([&] { road.renew(); }), "the password was not given");
  EXPECT_EQ(snapshot(file), before);
  EXPECT_EQ(routes(), (std::vector<std::string>{kGrant, kJoin, kLeave}));
  const json grants = service->control("GET", "state")["grants"];
  EXPECT_TRUE(grants.contains(held.grant));
  EXPECT_EQ(grants.size(), 1u);

  // Dead, and the service out of reach: the old tunnel goes back up as it was.
  tunnel.onRenew = nullptr;
  service->control("POST", "ready", {{"ready", false}});
  const std::string running = tunnel.started.back();
  EXPECT_EQ(failureOf([&] { road.renew(true); }), "not yet");
  EXPECT_TRUE(tunnel.running);
  EXPECT_EQ(tunnel.started.back(), running);
}

// The bindings' replies where the service is involved.
class RoadBindingsTest : public RoadTest {
protected:
  Bead companion{folder.path() / "companion"};
  ui::Connection connection{road, tunnel, companion, [](const std::string&) {}, ui::siteUrl()};

  std::string call(const std::string& name, const std::string& request = "[]") {
    for (const auto& binding : ui::connectionBindings(connection)) {
      if (binding.name == name) return ui::compact(ui::guarded(binding.body, request));
    }
    ADD_FAILURE() << "no binding " << name;
    return {};
  }
};

TEST_F(RoadBindingsTest, ExitsAndCheck) {
  EXPECT_EQ(
      call("qy_exits"),
      R"({"chosen":"","exits":[{"id":"nl-ams","name":"Amsterdam","up":true},)"
      R"({"id":"de-fra","name":"Frankfurt","up":true},)"
      R"({"id":"is-rey","name":"Reykjavik","up":false}],"ok":true})");
  EXPECT_EQ(call("qy_choose", R"(["is-rey"])"), R"({"ok":true})");
  service->control("POST", "exits", {{"exits", json::array()}});
  EXPECT_EQ(call("qy_exits"), R"({"chosen":"is-rey","exits":[],"ok":true})");
  EXPECT_EQ(call("qy_check"), R"({"address":"127.0.0.1","ok":true,"tunnel":false})");
  service->misbehave({{"path", "/v1/vpn/check"}, {"status", 502}, {"body", "<html>"}});
  EXPECT_EQ(call("qy_check"), R"x({"error":"our server said no (502)","ok":false})x");
}

TEST_F(RoadBindingsTest, ConnectReplies) {
  tunnel.running = true;
  service->control("POST", "ready", {{"ready", false}});
  EXPECT_EQ(call("qy_connect"), R"({"notYet":true,"ok":false})");
  service->control("POST", "ready", {{"ready", true}});
  store.put("file-key", kFileKey);  // well formed, but not an account the service knows
  EXPECT_EQ(call("qy_connect"), R"({"error":"this account key is not known","ok":false})");
  EXPECT_EQ(call("qy_sign_in", "[\"" + service->fileKey() + "\"]"), "true");
  EXPECT_EQ(call("qy_connect"), R"({"ok":true,"up":true})");
  EXPECT_EQ(call("qy_walk_away"), R"({"ok":true})");
  EXPECT_EQ(snapshot(file), "<no file>");
}

}  // namespace
}  // namespace qy
