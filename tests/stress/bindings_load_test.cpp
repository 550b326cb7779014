// A thousand page calls from several threads while a connect is held inside the tunnel,
// through the real frame, the real bindings and the reminder ticker: every call is
// answered, nothing deadlocks, bodies run one at a time under the one lock, the tunnel
// is only ever called from inside a body, and no reply is resolved while a body runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/companion_bindings.h"
#include "app/connection_bindings.h"
#include "app/frame.h"
#include "app/ticker.h"
#include "companion/companion.h"
#include "engine/engine.h"
#include "fake_window.h"
#include "storage/bead.h"
#include "tests/storage/temp_folder.h"

namespace qy::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Where the current thread is: inside a body (which the frame runs under the lock) or not.
thread_local bool inBody = false;

struct Watch {
  std::atomic<int> active{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> tunnelOutsideBody{0};
  std::atomic<int> resolvedInsideBody{0};
};

// Marks a body's run for its scope: how many run at once, and on which thread.
class Mark {
public:
  explicit Mark(Watch& watch) : w_(watch) {
    inBody = true;
    const int now = ++w_.active;
    int most = w_.mostAtOnce.load();
    while (now > most && !w_.mostAtOnce.compare_exchange_weak(most, now)) {
    }
  }
  ~Mark() {
    --w_.active;
    inBody = false;
  }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

private:
  Watch& w_;
};

Body marked(Watch& watch, Body body) {
  return [&watch, body = std::move(body)](const std::string& request) {
    Mark mark(watch);
    return body(request);
  };
}

// A tunnel whose first start waits until the test lets it go.
class BlockingTunnel : public Tunnel {
public:
  explicit BlockingTunnel(Watch& watch) : watch_(watch) {}

  std::string missing() const override { return note(""); }
  std::string missingLink() const override { return note(""); }
  bool up() const override {
    note("");
    return running_;
  }
  void start(const std::string&) override {
    note("");
    std::unique_lock g(m_);
    if (!heldOnce_) {
      heldOnce_ = true;
      held_ = true;
      cv_.notify_all();
      cv_.wait(g, [&] { return released_; });
      held_ = false;
    }
    running_ = true;
  }
  void stop() override {
    note("");
    running_ = false;
  }
  void forget() override { stop(); }
  bool blocksOutside() const override { return note("").empty(); }

  void waitUntilHeld() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return held_; });
  }
  bool held() {
    std::lock_guard g(m_);
    return held_;
  }
  void release() {
    std::lock_guard g(m_);
    released_ = true;
    cv_.notify_all();
  }

private:
  std::string note(std::string text) const {
    if (!inBody) ++watch_.tunnelOutsideBody;
    return text;
  }
  Watch& watch_;
  std::atomic<bool> running_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool heldOnce_ = false, held_ = false, released_ = false;
};

TEST(BindingsUnderLoad, EveryCallIsAnsweredWhileAConnectIsHeldInTheTunnel) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 125;

  testing::TempFolder folder;
  Watch watch;
  Bead mainStore(folder.path() / "bead");
  // Today's key and a current place: the connect goes straight to the tunnel.
  const std::string day = "2026-03-01";
  mainStore.put("wg-private", "cXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXE=");
  mainStore.put("key-made", day);
  mainStore.put("place", Place{"10.66.1.2/32", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
                               "192.0.2.53", "peer.example:51820", "grant-1", "2026-03-31", ""}
                             .encode());
  BlockingTunnel tunnel(watch);
  // Nothing listens here: a service call is refused at once.
  Engine engine(mainStore, tunnel, "https://127.0.0.1:9", [&] { return day; });
  Bead companionStore(folder.path() / "companion");
  companion::Desk desk(companionStore);
  std::mutex bindingMutex;
  test::FakeWindow window;
  window.onResolve = [&](const std::string&) {
    if (inBody) ++watch.resolvedInsideBody;
  };
  TickerFlags flags;

  Frame frame(window, bindingMutex);
  const Connection connection{engine, tunnel, companionStore, [](const std::string&) {}};
  for (auto& named : connectionBindings(connection)) {
    frame.bindThreaded(named.name, marked(watch, named.body));
  }
  const Companion companion{desk, tunnel, flags.pageListening,
                            [] { return std::int64_t{1'772'323'200'000}; }};
  for (auto& [name, body] : companionBindings(companion)) {
    frame.bindThreaded(name, marked(watch, body));
  }
  frame.bindUnlocked("qy_ask", [](const std::string& request) {
    return ask("https://127.0.0.1:9",
               [](const std::string&, const std::string&, const std::string&, const std::string&) {
                 return http::Response{200, R"({"reply":"It is noon in Lima."})"};
               },
               request);
  });
  // The ticker contends for the same lock every few milliseconds.
  flags.pageListening = true;
  Ticker ticker(
      flags, bindingMutex,
      [&](std::int64_t now) {
        Mark mark(watch);
        return desk.due(now);
      },
      window, Ticker::systemClock, TickerTiming{1ms, 2});
  ticker.start();

  const auto begin = Clock::now();
  const std::string held = window.call("qy_connect");
  tunnel.waitUntilHeld();

  const std::vector<std::pair<std::string, std::string>> mix = {
      {"qy_state", "[]"},          {"qy_strict", "[true]"},
      {"qy_ask", R"(["what time is it in Lima"])"},
      {"qy_choose", R"(["not an exit"])"},
      {"qy_sign_in", R"(["not a key"])"},  {"qy_companion_state", "[]"},
      {"qy_companion", R"(["remember that the spare key is under the mat"])"},
      {"qy_exits", "[]"},          {"qy_connect", "[]"},
      {"qy_disconnect", "[]"},     {"qy_strict", "[false]"},
      {"qy_check", "[]"},          {"qy_companion_forget", "[]"},
  };
  std::vector<std::vector<std::pair<std::string, std::string>>> made(kThreads);  // id, name
  {
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCallsEach; ++i) {
          const auto& [name, request] = mix[static_cast<std::size_t>(t * kCallsEach + i) % mix.size()];
          made[static_cast<std::size_t>(t)].emplace_back(window.call(name, request), name);
        }
      });
    }
    for (auto& c : callers) c.join();
  }

  // While the connect holds the lock only the question calls can be answered.
  int asks = 0, asksAnswered = 0, lockedAnsweredEarly = 0;
  for (const auto& calls : made) {
    for (const auto& [id, name] : calls) {
      if (name == "qy_ask") {
        ++asks;
        asksAnswered += !window.reply(id, 10s).empty();
      }
    }
  }
  for (const auto& calls : made) {
    for (const auto& [id, name] : calls) lockedAnsweredEarly += name != "qy_ask" && window.answered(id);
  }
  EXPECT_TRUE(tunnel.held());
  EXPECT_FALSE(window.answered(held));
  tunnel.release();

  // Every call answered, well within the limit; a deadlock would leave some unanswered.
  int answered = 0, failures = 0;
  std::map<std::string, std::string> failed;  // binding, one of its failure replies
  const auto deadline = Clock::now() + 60s;
  for (const auto& calls : made) {
    for (const auto& [id, name] : calls) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const std::string reply = window.reply(id, std::max(left, std::chrono::milliseconds(1)));
      if (reply.empty()) continue;
      ++answered;
      const json value = json::parse(reply, nullptr, false);
      EXPECT_FALSE(value.is_discarded()) << name << ": " << reply;
      if (value.is_object() && value.value("ok", true) == false) {
        ++failures;
        failed[name] = reply;
      }
    }
  }
  EXPECT_EQ(window.reply(held, 1s), R"({"ok":true,"up":true})");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  ticker.stop();
  EXPECT_TRUE(std::chrono::duration_cast<std::chrono::seconds>(took) < 60s);
  // Workers resolve before they count themselves done.
  for (int i = 0; i < 500 && frame.running() > 0; ++i) std::this_thread::sleep_for(10ms);

  const int calls = kThreads * kCallsEach;
  std::printf(
      "calls under a held connect: %d calls from %d threads, %d answered (%d failure replies), "
      "%d of %d questions answered while the connect was held, %d locked calls answered "
      "early; bodies at once at most %d, tunnel calls outside a body %d, replies resolved "
      "inside a body %d; %lld ms\n",
      calls, kThreads, answered, failures, asksAnswered, asks, lockedAnsweredEarly,
      watch.mostAtOnce.load(), watch.tunnelOutsideBody.load(), watch.resolvedInsideBody.load(),
      static_cast<long long>(took.count()));
  for (const auto& [name, reply] : failed) std::printf("  failure replies of %s: %s\n", name.c_str(), reply.c_str());
  EXPECT_EQ(answered, calls);
  EXPECT_EQ(asksAnswered, asks);
  EXPECT_EQ(lockedAnsweredEarly, 0);
  EXPECT_EQ(watch.mostAtOnce.load(), 1);
  EXPECT_EQ(watch.tunnelOutsideBody.load(), 0);
  EXPECT_EQ(watch.resolvedInsideBody.load(), 0);
  EXPECT_EQ(frame.running(), 0u);
}

}  // namespace
}  // namespace qy::ui
