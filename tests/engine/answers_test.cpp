// Answers near the 1 MiB cap through the whole engine and the bindings, from a service the
// test plays itself: the reference service takes no rule that large. On the main thread
// and on a worker thread with a small stack, where the bindings run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/connection_bindings.h"
#include "app/replies.h"
#include "service/failures.h"
#include "service/servers.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/scripted_service.h"
#include "tests/plan/small_stack.h"

namespace qy {
namespace {

using nlohmann::json;

const std::string kBase = "https://service.example";
const std::string kPeers = "https://peer.example/v1/tunnel/peers";
const std::size_t kCap = 1024 * 1024;

class AnswersTest : public testing::EngineFixture {
protected:
  testing::ScriptedService service;
  Engine scripted = makeEngine(kBase);
  Bead companion{folder.path() / "companion"};
  ui::Connection connection{scripted, tunnel, companion, [](const std::string&) {},
                            "https://quillory.example/"};

  void grantWithEndpoint(const std::string& endpoint) {
    const std::string body = json{{"grant", "g-1"},
                                  {"until", "2026-03-31"},
                                  {"endpoint", endpoint},
                                  {"peers", kPeers}}
                                 .dump();
    ASSERT_LT(body.size(), kCap);
    service.answers["POST " + kBase + "/v1/vpn/grant"] = {200, body};
    service.answers["POST " + kPeers] = {
        200, json{{"address", "10.66.1.2/32"},
                  {"server_public_key", testing::somePlace("").serverPublicKey},
                  {"dns", "192.0.2.53"}}
                 .dump()};
  }

  std::string call(const std::string& name, const std::string& request = "[]") {
    for (const auto& binding : ui::connectionBindings(connection))
      if (binding.name == name) return ui::compact(ui::guarded(binding.body, request));
    ADD_FAILURE() << "no binding " << name;
    return {};
  }
};

TEST_F(AnswersTest, HugeEndpointIsRefusedAndTheAppLives) {
  grantWithEndpoint(std::string(900 * 1024, 'a'));
  try {
    scripted.connect();
    ADD_FAILURE() << "connected";
  } catch (const servers::Refused& e) {
    EXPECT_STREQ(e.what(), "the tunnel's server answered something we will not use");
  }
  EXPECT_EQ(store.get("place"), std::nullopt);
  EXPECT_EQ(tunnel.count("start"), 0);

  std::string reply;
  testing::onSmallStack([&] { reply = call("qy_connect"); });
  EXPECT_EQ(reply, R"({"error":"the tunnel's server answered something we will not use","ok":false})");
  EXPECT_EQ(tunnel.count("start"), 0);
}

// The same length with a port is what the endpoint rule accepts: it is used, not refused.
TEST_F(AnswersTest, HugeEndpointWithAPortIsTaken) {
  const std::string endpoint = std::string(900 * 1024, 'a') + ":51820";
  grantWithEndpoint(endpoint);
  std::string reply;
  testing::onSmallStack([&] { reply = call("qy_connect"); });
  EXPECT_EQ(reply, R"({"ok":true,"up":true})");
  ASSERT_EQ(tunnel.started.size(), 1u);
  EXPECT_NE(tunnel.started[0].find("\nEndpoint = " + endpoint + "\n"), std::string::npos);
}

// Deeply nested JSON just under the cap, as an answer of every call and as a page request.
TEST_F(AnswersTest, DeepNestingOnASmallStack) {
  const std::string deep = std::string(kCap / 2 - 1, '[') + std::string(kCap / 2 - 1, ']');
  const std::string open = "{\"exits\":" + std::string(kCap - 16, '[');
  for (const std::string& body : {deep, open}) {
    for (const char* route : {"GET /v1/vpn/exits", "GET /v1/vpn/check", "POST /v1/vpn/grant"}) {
      const std::string r(route);
      service.answers[r.substr(0, r.find(' ') + 1) + kBase + r.substr(r.find(' ') + 1)] = {200, body};
    }
    testing::onSmallStack([&] {
      EXPECT_EQ(call("qy_exits"), R"({"chosen":"","exits":[],"ok":true})");
      EXPECT_EQ(call("qy_check"), R"({"address":"","ok":true,"tunnel":false})");
      EXPECT_EQ(call("qy_connect"), R"({"notYet":true,"ok":false})");
      EXPECT_EQ(call("qy_choose", body), R"({"ok":true})");
      EXPECT_EQ(call("qy_sign_in", body), "false");
      EXPECT_EQ(call("qy_strict", body), R"({"ok":true})");
    });
  }
  EXPECT_EQ(store.get("exit"), std::nullopt);
  EXPECT_EQ(store.get("file-key"), std::nullopt);
}

}  // namespace
}  // namespace qy
