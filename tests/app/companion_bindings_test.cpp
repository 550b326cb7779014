// The companion's bodies over the real desk, and the question call over a fake transport.
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/companion_bindings.h"
#include "storage/bead.h"

namespace qy::ui {
namespace {

using nlohmann::json;

// Stands in for the real tunnel: a test sets missingText and isUp to choose the answers and reads
// upAsked to learn whether up() was called. Starting, stopping and forgetting do nothing, so isUp
// changes only when a test assigns it.
class FakeTunnel : public Tunnel {
public:
  std::string missingText;
  bool isUp = false;
  // Mutable because up() is const and still has to count its calls.
  mutable int upAsked = 0;
  std::string missing() const override { return missingText; }
  std::string missingLink() const override { return ""; }
  bool up() const override {
    ++upAsked;
    return isUp;
  }
  void start(const std::string&) override {}
  void stop() override {}
  void forget() override {}
  bool blocksOutside() const override { return false; }
};

struct CompanionBindingsTest : ::testing::Test {
  // The process id keeps test processes running at the same time out of each other's folders.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qy-companion-bindings-" + std::to_string(::getpid()));
  std::unique_ptr<Bead> store;
  // Built from *store, so it is declared after store and is destroyed before it.
  std::unique_ptr<companion::Desk> desk;
  FakeTunnel tunnel;
  std::atomic<bool> listening{false};

  void SetUp() override {
    // Clears what an earlier run with the same process id may have left, so the counts start from
    // zero.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = std::make_unique<Bead>(dir / "companion");
    desk = std::make_unique<companion::Desk>(*store);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Builds a new Companion for each call over the same desk, tunnel and flag, so effects carry
  // over from one call to the next within a test. The clock is a constant, which keeps reminder
  // times independent of when the test runs.
  Companion c() { return {*desk, tunnel, listening, [] { return std::int64_t{1'700'000'000'000}; }}; }
  // Wraps the text as the page would, in a JSON array holding one string, and returns the reply as
  // compact text with sorted keys.
  std::string line(const std::string& text) {
    return compact(companionLine(c(), compact(json::array({text}))));
  }
};

// The calls build on each other: the first leaves one note, the second adds one reminder, and the
// question must report both counts unchanged. Their order therefore matters.
TEST_F(CompanionBindingsTest, ALineIsHeardAndCountedAfterwards) {
  EXPECT_EQ(line("remember that the keys are in the drawer"),
            R"({"ask":"","notes":1,"ok":true,"protect":false,"quiet":false,"reminders":0,"say":"I'll remember that."})");
  EXPECT_NE(line("remind me in 20 minutes to stretch").find(R"("reminders":1)"), std::string::npos);
  // A question comes back in "ask" with "say" empty, whereas the note above was answered in "say"
  // with "ask" empty.
  EXPECT_EQ(line("what is the capital of Peru"),
            R"({"ask":"what is the capital of Peru","notes":1,"ok":true,"protect":false,"quiet":false,"reminders":1,"say":""})");
  EXPECT_EQ(compact(companionForget(c(), "[]")), R"({"ok":true})");
  EXPECT_EQ(desk->notes() + desk->reminders(), 0u);
}

TEST_F(CompanionBindingsTest, TheTunnelIsOnlyAskedWhetherItIsUpWhenNothingIsMissing) {
  tunnel.missingText = "wg-quick is not installed";
  // Up is set to true on purpose: the "off" answer below can then come only from the missing text,
  // and the count of zero confirms that up() was not consulted.
  tunnel.isUp = true;
  EXPECT_NE(line("am i protected").find(R"("say":"No. The tunnel is off.")"), std::string::npos);
  EXPECT_EQ(tunnel.upAsked, 0);
  tunnel.missingText.clear();
  EXPECT_NE(line("am i protected").find(R"("say":"Yes. The tunnel is on.")"), std::string::npos);
  EXPECT_EQ(tunnel.upAsked, 1);
  // With the tunnel already up, asking for protection must not request it again.
  EXPECT_NE(line("protect me").find(R"("protect":false)"), std::string::npos);
}

TEST_F(CompanionBindingsTest, AskingForTheStateLetsTheTickerListen) {
  EXPECT_FALSE(listening.load());
  EXPECT_EQ(compact(companionState(c(), "[]")), R"({"notes":0,"ok":true,"reminders":0})");
  EXPECT_TRUE(listening.load());
  // Pins the names and their order as well as the count; the size is asserted first so that the
  // indexing stays in range.
  const auto named = companionBindings(c());
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].first, "qy_companion");
  EXPECT_EQ(named[1].first, "qy_companion_state");
  EXPECT_EQ(named[2].first, "qy_companion_forget");
}

TEST(Ask, PostsTheQuestionWithoutCredentialsAndReadsTheAnswer) {
  // The bearer starts as "unset" so that the empty string checked below proves the transport was
  // given an empty token, not that it was never called.
  std::string method, url, body, bearer = "unset";
  const Transport transport = [&](const std::string& m, const std::string& u, const std::string& b,
                                  const std::string& t) {
    method = m, url = u, body = b, bearer = t;
    return http::Response{200, R"({"reply":"Lima."})"};
  };
  EXPECT_EQ(compact(ask("https://api.example", transport, R"(["capital of  Peru?"])")),
            R"({"ok":true,"say":"Lima."})");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(url, "https://api.example/v1/chat");
  // The double space is part of the input, so the body must match what companion::question makes
  // of that exact text.
  EXPECT_EQ(body, companion::question("capital of  Peru?"));
  EXPECT_EQ(bearer, "");
}

TEST(Ask, EveryKindOfFailureIsJustOkFalse) {
  struct Case {
    const char* name;
    Transport transport;
  };
  // Makes a transport that ignores its arguments and gives a fixed response. It captures by value
  // because status and body are gone once this call returns.
  auto answering = [](int status, std::string body) {
    return [=](auto&&...) { return http::Response{status, body}; };
  };
  // The 500 case carries a well-formed answer, so the status alone must make it fail. The empty
  // answer does the reverse, with status 200 and valid JSON but nothing to say.
  const Case cases[] = {
      {"500", answering(500, R"({"reply":"Lima."})")},
      {"unreachable", answering(0, "")},
      {"not json", answering(200, "<html>")},
      {"empty answer", answering(200, R"({"reply":""})")},
      {"raises", [](auto&&...) -> http::Response { throw std::runtime_error("boom"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(ask("https://api.example", c.transport, R"(["hi"])")), R"({"ok":false})")
        << c.name;
  }
}

TEST(Ask, InvalidUtf8InTheAnswerArrivesReplaced) {
  const Transport transport = [](auto&&...) {
    // The byte 0xff cannot occur in UTF-8. The hex escape ends at the dot, which is not a hex
    // digit.
    return http::Response{200, "{\"reply\":\"Lima\xff.\"}"};
  };
  const std::string reply = compact(ask("https://api.example", transport, R"(["hi"])"));
  // Either the answer is refused as unreadable, or it arrives with U+FFFD; never raw bytes.
  EXPECT_TRUE(reply == R"({"ok":false})" || reply == "{\"ok\":true,\"say\":\"Lima\xEF\xBF\xBD.\"}")
      << reply;
}

}  // namespace
}  // namespace qy::ui
