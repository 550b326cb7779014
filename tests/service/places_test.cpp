// The reference service's clock and the end of places, without WireGuard: a place is good
// through its grant's `until` day (UTC, by the service's clock) and over after it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/http.h"
#include "service/servers.h"
#include "storage/keys.h"
#include "tests/service/refservice.h"

namespace qy {
namespace {

using nlohmann::json;
using test::RefService;

std::string newPublicKey() { return keys::publicKey(keys::newPrivateKey()).value_or(""); }

std::vector<std::string> routes(const RefService& service) {
  std::vector<std::string> list;
  for (const json& q : service.requests()) {
    list.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
  }
  return list;
}

TEST(ServiceClock, GrantsFollowItAndPlacesEndTheDayAfterTheirUntil) {
  RefService service;
  const std::string realToday = service.clock()["today"];
  EXPECT_EQ(service.clock()["offsetMs"], 0);
  for (const json& body : {json::object(), json{{"offsetMs", 1.5}}, json{{"offsetMs", "5"}},
                           json{{"offsetMs", 9007199254740991LL}}, json{{"now", "tomorrow"}}, json{{"now", 5}}}) {
    EXPECT_THROW(service.control("POST", "clock", body), std::runtime_error) << body;
  }
  EXPECT_EQ(service.setClockOffset(-86400000)["today"], test::shiftDay(realToday, -1));

  EXPECT_EQ(service.setClockTo("2030-06-01T12:00:00Z")["today"], "2030-06-01");
  const servers::Grant held = servers::grant(service.base(), newPublicKey(), "", "");
  const servers::Grant unused = servers::grant(service.base(), newPublicKey(), "", "");
  EXPECT_EQ(held.until, "2030-07-01") << "today + 30 days by the service's clock";
  const Place place = servers::join(held);

  // Dropping the peer leaves the place held (without WireGuard only the mark shows it).
  service.drop(held.grant);
  EXPECT_EQ(service.state()["places"][held.grant]["dropped"], true);
  EXPECT_THROW(service.drop(unused.grant), std::runtime_error) << "a grant without a place";

  // The whole `until` day is still good (the clock runs on from what it is set to).
  service.setClockTo("2030-07-01T23:59:50Z");
  json state = service.state();
  EXPECT_TRUE(state["grants"].contains(held.grant));
  EXPECT_TRUE(state["grants"].contains(unused.grant));
  EXPECT_TRUE(state["places"].contains(held.grant));

  // The day after, the place and both grants are gone.
  service.setClockTo("2030-07-02T00:00:00Z");
  state = service.state();
  EXPECT_EQ(state["grants"], json::object());
  EXPECT_EQ(state["places"], json::object());
  ASSERT_EQ(state["ended"].size(), 1u);
  const json& ended = state["ended"][0];
  EXPECT_EQ(ended["grant"], held.grant);
  EXPECT_EQ(ended["until"], "2030-07-01");
  EXPECT_EQ(ended["address"].get<std::string>() + "/32", place.address);
  EXPECT_EQ(ended["at"].get<std::string>().substr(0, 19), "2030-07-02T00:00:00");

  EXPECT_EQ(http::call("DELETE", held.peers, json{{"grant", held.grant}}.dump(), "").status, 404);
  try {
    servers::join(held);
    ADD_FAILURE() << "an ended grant joined";
  } catch (const servers::Refused& refused) {
    EXPECT_STREQ(refused.what(), "this grant is not known");
  }
  // The sweep sends nothing of its own to the record.
  EXPECT_EQ(routes(service), (std::vector<std::string>{"POST /v1/vpn/grant", "POST /v1/vpn/grant",
                                                       "POST /v1/tunnel/peers", "DELETE /v1/tunnel/peers",
                                                       "POST /v1/tunnel/peers"}));

  service.reset();
  EXPECT_EQ(service.clock()["offsetMs"], 0);
}

// Nothing asks the service across midnight: its own timer ends the place, and the record
// of the end shows when.
TEST(ServiceClock, AGrantMadeJustBeforeMidnightEndsRightAfterIt) {
  RefService service({"--days", "0"});
  const std::string day = service.clock()["today"];
  service.setClockTo(day + "T23:59:58.500Z");
  const auto set = std::chrono::steady_clock::now();
  const servers::Grant grant = servers::grant(service.base(), newPublicKey(), "", "");
  EXPECT_EQ(grant.until, day);
  servers::join(grant);
  EXPECT_TRUE(service.state()["places"].contains(grant.grant)) << "the day is not over yet";

  std::this_thread::sleep_until(set + std::chrono::milliseconds(1500 + 2000));
  const json state = service.state();
  EXPECT_EQ(state["places"], json::object());
  ASSERT_EQ(state["ended"].size(), 1u);
  const std::string at = state["ended"][0]["at"];
  const std::string next = test::shiftDay(day, 1);
  EXPECT_GE(at, next + "T00:00:00.000Z");
  EXPECT_LT(at, next + "T00:00:01.000Z") << "ended by the request two seconds later, not the timer";
}

}  // namespace
}  // namespace qy
