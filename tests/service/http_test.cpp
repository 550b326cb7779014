// The transport against the real reference service: what is sent, what comes back.
#include "service/http.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "tests/service/refservice.h"

namespace {

using nlohmann::json;
using qy::http::call;
using qy::test::header;
using qy::test::RefService;

// The fixture is built anew for each test, so each starts its own child service with an empty
// record and no rules. Building it also hands that service's CA to qy::http, because trust
// defaults to true; a call made before that would fail on the certificate.
class HttpTest : public ::testing::Test {
protected:
  RefService service;
};

TEST_F(HttpTest, AnAddressNotStartingWithLowerCaseHttpsSendsNothing) {
  const std::string hp = service.hostPort();
  for (const std::string& url :
       {"http://" + hp + "/v1/vpn/exits", "HTTPS://" + hp + "/v1/vpn/exits",
        "Https://" + hp + "/v1/vpn/exits", " https://" + hp + "/v1/vpn/exits",
        "\thttps://" + hp + "/v1/vpn/exits", "https:/" + hp + "/v1/vpn/exits",
        "ftp://" + hp + "/v1/vpn/exits", std::string(), std::string("https:/")}) {
    SCOPED_TRACE(url);
    const auto r = call("POST", url, "{\"a\":1}", "secret");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  // An empty record alone would also fit a connection that was opened and then given up, so the
  // connection count is checked as well.
  EXPECT_EQ(service.requests(), json::array());
  EXPECT_EQ(service.connections(), 0);
  // The same service is reachable when asked properly.
  EXPECT_EQ(call("GET", service.base() + "/v1/vpn/exits", "", "").status, 200);
}

TEST_F(HttpTest, AnyStatusComesBackWithItsBodyAndRedirectsAreNotFollowed) {
  struct Case {
    json rule;
    int status;
    std::string body;
  };
  // A rule without a status expects 302 for a redirect and 200 for an empty body. That 200
  // matters: an empty body with status 0 would mean failure. 999 shows that an unusual code is
  // passed on as it came.
  const std::vector<Case> cases = {
      {{{"status", 404}, {"body", "gone away"}}, 404, "gone away"},
      {{{"mode", "redirect"}, {"location", "/v1/vpn/check"}, {"body", "moved"}}, 302, "moved"},
      {{{"mode", "redirect"}, {"location", service.base() + "/v1/vpn/exits"}, {"status", 301}},
       301,
       "moved"},
      {{{"status", 500}, {"error", "broken"}}, 500, "{\"error\":\"broken\"}"},
      {{{"mode", "empty"}}, 200, ""},
      {{{"mode", "array"}, {"status", 201}}, 201, "[{\"error\": \"an array\"}]"},
      {{{"status", 999}, {"body", "odd"}}, 999, "odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    service.control("POST", "behave");
    // The request count at the end of the loop relies on this. Without it the second case would
    // already find two requests.
    service.clear();
    json rule = c.rule;
    rule["path"] = "/somewhere";
    service.misbehave(rule);
    const auto r = call("GET", service.base() + "/somewhere", "", "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(service.requests().size(), 1u);  // nothing followed a redirect
  }
}

TEST_F(HttpTest, AnswersAreTakenUpToExactlyOneMebibyte) {
  struct Case {
    long size;
    int status;
  };
  // The limit is 1024 * 1024 = 1048576 bytes and is inclusive. One byte more must give status 0
  // and an empty body, not the first mebibyte of the answer, which is why the whole body is
  // compared below.
  for (const Case c :
       {Case{1048575, 200}, Case{1048576, 200}, Case{1048577, 0}, Case{4 * 1048576, 0}}) {
    SCOPED_TRACE(c.size);
    service.misbehave({{"path", "/big"}, {"mode", "size"}, {"size", c.size}, {"times", 1}});
    const auto r = call("GET", service.base() + "/big", "", "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status ? std::string(static_cast<std::size_t>(c.size), 'x') : "");
  }
}

TEST_F(HttpTest, HeadersFollowTheBodyAndTheBearer) {
  struct Case {
    std::string method, body, bearer;
  };
  // The four cases cover neither body nor bearer, body only, bearer only, and both. The second
  // body holds UTF-8 bytes and escaped quotes, so a transport that re-encoded the text would show
  // up in the comparison.
  const std::vector<Case> cases = {
      {"GET", "", ""},
      {"POST", "{\"said\":\"caf\xc3\xa9 \\\"x\\\"\"}", ""},
      {"POST", "", "abc"},
      {"DELETE", "{\"grant\":\"g\"}",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body + " " + c.bearer);
    service.clear();
    const auto r = call(c.method, service.base() + "/v1/vpn/check", c.body, c.bearer);
    // This asks only that some answer arrived. The case is about what was sent, and the path need
    // not accept each of these methods.
    EXPECT_NE(r.status, 0);
    const auto seen = service.requests();
    // An ASSERT, because seen[0] is read next and must exist.
    ASSERT_EQ(seen.size(), 1u);
    const json& q = seen[0];
    EXPECT_EQ(q["method"], c.method);
    EXPECT_EQ(q["path"], "/v1/vpn/check");
    EXPECT_EQ(q["body"], c.body);
    EXPECT_EQ(header(q, "user-agent"), "Quillory-desktop/1");
    // header() gives a null json for a header that was not sent, so comparing with json() demands
    // that it is absent; a header sent with an empty value would fail.
    EXPECT_EQ(header(q, "content-type"), c.body.empty() ? json() : json("application/json"));
    EXPECT_EQ(header(q, "authorization"), c.bearer.empty() ? json() : json("Bearer " + c.bearer));
    if (!c.body.empty() && !c.bearer.empty()) {
      // Content-Type is set before Authorization.
      const auto raw = q["rawHeaders"].get<std::vector<std::string>>();
      // A missing name gives raw.end(). A missing Content-Type therefore fails the comparison
      // below, while a missing Authorization would pass it and is caught by the header checks
      // above.
      const auto at = [&](const std::string& name) {
        return std::find(raw.begin(), raw.end(), name);
      };
      EXPECT_LT(at("Content-Type"), at("Authorization"));
    }
  }
}

TEST_F(HttpTest, OnlyTheTrustedCaAndTheCertificatesNamesAreAccepted) {
  // The system's trust store does not know the test CA.
  qy::http::useCaBundle("");
  EXPECT_EQ(call("GET", service.base() + "/v1/vpn/exits", "", "").status, 0);
  qy::http::useCaBundle(service.ca() + ".missing");
  EXPECT_EQ(call("GET", service.base() + "/v1/vpn/exits", "", "").status, 0);

  // A certificate from the trusted CA that names another host.
  RefService elsewhere({"--name", "elsewhere.test", "--only-names"});
  // The address is spelled out instead of taken from base(), and starting the second service has
  // already made its CA the trusted one. The host name is then what the refusal turns on.
  const auto r = call(
      "GET", "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/v1/vpn/exits", "", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(elsewhere.requests(), json::array());
  // One connection without a request shows that the server was reached and then refused before any
  // HTTP was sent, so status 0 does not come from a failure to connect.
  EXPECT_EQ(elsewhere.connections(), 1);

  // Starting the second service replaced the CA that qy::http trusts, so the fixture's own is put
  // back before the last call.
  qy::http::useCaBundle(service.ca());
  EXPECT_EQ(service.requests(), json::array());
  EXPECT_EQ(call("GET", service.base() + "/v1/vpn/exits", "", "").status, 200);
}

TEST_F(HttpTest, ConcurrentFirstCallsAllGetThrough) {
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that the calls overlap instead of running
  // one after another.
  std::barrier start(kThreads);
  std::vector<std::future<qy::http::Response>> answers;
  for (int i = 0; i < kThreads; ++i) {
    // The async policy is required. A deferred task would run inside get() on the main thread and
    // wait at the barrier for seven others that never start.
    answers.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return call("GET", service.base() + "/v1/vpn/check", "", "");
    }));
  }
  for (auto& a : answers) {
    const auto r = a.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"address\":\"127.0.0.1\",\"tunnel\":false}");
  }
  EXPECT_EQ(service.requests().size(), static_cast<std::size_t>(kThreads));
}

TEST_F(HttpTest, TheServicesOtherPathsAnswer) {
  struct Case {
    std::string method, path, body, needle;
  };
  const std::vector<Case> cases = {
      {"GET", "/download/mac-vpn", "", "<string>Quillory</string>"},
      {"GET", "/download/linux-vpn", "", "[Interface]\nPrivateKey = "},
      {"POST", "/v1/chat", "{\"history\":[],\"said\":\"What's the capital of Peru?\"}",
       "{\"reply\":\"Lima.\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = call(c.method, service.base() + c.path, c.body, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.needle), std::string::npos) << r.body;
  }
  EXPECT_EQ(call("GET", service.base() + "/nowhere", "", "").status, 404);
}

// Takes 20 seconds: a request that is accepted and never answered, and beside it a
// listener that never even finishes the TLS handshake (the 8-second connect limit).
TEST_F(HttpTest, ServersThatNeverAnswerGiveStatusZeroAfterTheTimeLimits) {
  using Clock = std::chrono::steady_clock;
  service.misbehave({{"path", "/silence"}, {"mode", "hang"}});
  const int silentPort = service.control("POST", "silent").at("port");
  const auto timed = [](const std::string& url) {
    const auto start = Clock::now();
    const auto r = call("GET", url, "", "");
    return std::make_pair(r, std::chrono::duration<double>(Clock::now() - start).count());
  };
  // Both waits run side by side, so the test lasts about as long as the longer one, 20 seconds,
  // and not 28.
  auto hung = std::async(std::launch::async, timed, service.base() + "/silence");
  auto mute = std::async(std::launch::async, timed,
                         "https://127.0.0.1:" + std::to_string(silentPort) + "/v1/vpn/exits");
  const auto [muteAnswer, muteSeconds] = mute.get();
  const auto [hungAnswer, hungSeconds] = hung.get();
  EXPECT_EQ(hungAnswer.status, 0);
  EXPECT_EQ(hungAnswer.body, "");
  EXPECT_GT(hungSeconds, 19.0);
  EXPECT_LT(hungSeconds, 30.0);
  EXPECT_EQ(muteAnswer.status, 0);
  EXPECT_GT(muteSeconds, 7.0);
  // The upper bound lies below the 20-second limit on the whole request, so a pass shows that the
  // shorter connect limit ended this call.
  EXPECT_LT(muteSeconds, 15.0);
  // The hanging request is recorded though never answered, and exactly once, so the transport did
  // not try again after the time-out.
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
