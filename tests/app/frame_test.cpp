// The binding frame driven through a fake window: reply shapes, the one lock, the
// unlocked question call, and closing while a call runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/frame.h"
#include "fake_window.h"
#include "service/failures.h"

namespace qy::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeWindow;

// Holds a body until the test lets it go.
class Gate {
public:
  // Opening is one-way: the flag stays set, so one call frees every waiting body and a body that
  // arrives later passes straight through.
  void open() {
    std::lock_guard g(m_);
    // Set under the mutex, so a waiter cannot check the flag, miss the notification and then sleep
    // for good.
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until pred holds, up to five seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a change that came during the final sleep.
  return pred();
}

struct FrameTest : ::testing::Test {
  FakeWindow window;
  std::mutex bindingMutex;
  // Declared last, so it is destroyed first, while the window and mutex it was given still exist.
  Frame frame{window, bindingMutex};
};

// Each case binds one body and compares the exact reply text. A plain exception yields its message
// under "error", Refused does the same, and NotYet yields a flag with no message. The bad byte
// must arrive as U+FFFD instead of breaking the reply.
TEST_F(FrameTest, RepliesAreCompactSortedAndFailuresBecomeFailureReplies) {
  struct Case {
    const char* name;
    Body body;
    const char* reply;
  };
  const Case cases[] = {
      {"sorted", [](const std::string&) { return json{{"up", true}, {"ok", true}, {"b", "é"}}; },
       R"({"b":"é","ok":true,"up":true})"},
      {"bare", [](const std::string&) { return json(false); }, "false"},
      {"request", [](const std::string& r) { return json(firstArg(r)); }, R"("DE")"},
      {"notYet", [](const std::string&) -> json { throw servers::NotYet(); },
       R"({"notYet":true,"ok":false})"},
      {"refused",
       [](const std::string&) -> json { throw servers::Refused("our server could not be reached"); },
       R"({"error":"our server could not be reached","ok":false})"},
      {"other", [](const std::string&) -> json { throw std::runtime_error("could not write bead"); },
       R"({"error":"could not write bead","ok":false})"},
      {"badUtf8", [](const std::string&) { return json{{"say", std::string("a\xff" "b")}}; },
       "{\"say\":\"a\xEF\xBF\xBD" "b\"}"},
  };
  for (const auto& c : cases) frame.bindThreaded(c.name, c.body);
  for (const auto& c : cases) {
    const std::string id = window.call(c.name, R"(["DE"])");
    EXPECT_EQ(window.reply(id), c.reply) << c.name;
  }
  // Polled, because a reply may be recorded before its worker has been counted out.
  EXPECT_TRUE(eventually([&] { return frame.running() == 0; }));
}

TEST_F(FrameTest, TwoCallsAtOnceRunOneAfterTheOther) {
  Gate release;
  // The bodies run on worker threads, so the shared list needs its own lock.
  std::mutex seenMutex;
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) {
    std::lock_guard g(seenMutex);
    seen.push_back(what);
  };
  std::atomic<bool> firstIn{false};
  frame.bindThreaded("qy_connect", [&](const std::string&) {
    note("connect in");
    firstIn = true;
    release.wait();
    note("connect out");
    return json{{"ok", true}, {"up", true}};
  });
  frame.bindThreaded("qy_state", [&](const std::string&) {
    note("state in");
    note("state out");
    return json{{"up", true}};
  });
  const std::string connect = window.call("qy_connect");
  // Waits until the first body is inside and holding the lock; otherwise qy_state might get there
  // first and the expected order would be a matter of luck.
  ASSERT_TRUE(eventually([&] { return firstIn.load(); }));
  const std::string state = window.call("qy_state");
  // Gives the second worker time to run if nothing held it back. That it stays blocked can only be
  // seen by waiting a while.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(window.answered(state)) << "the second body ran while the first held the lock";
  // A call still waiting for the lock counts as running too.
  EXPECT_EQ(frame.running(), 2u);

  release.open();
  EXPECT_EQ(window.reply(connect), R"({"ok":true,"up":true})");
  EXPECT_EQ(window.reply(state), R"({"up":true})");
  // Read without seenMutex: both replies have arrived, so both bodies have finished writing.
  EXPECT_EQ(seen, (std::vector<std::string>{"connect in", "connect out", "state in", "state out"}));
}

TEST_F(FrameTest, TheLockIsReleasedBeforeTheReplyIsResolved) {
  // The body raises so that the release is checked on the failure path as well.
  frame.bindThreaded("qy_check", [](const std::string&) -> json { throw std::runtime_error("no"); });
  bool lockFree = false;
  // The window calls this before it records the reply, so lockFree is already written when reply()
  // returns below.
  window.onResolve = [&](const std::string&) {
    lockFree = bindingMutex.try_lock();
    if (lockFree) bindingMutex.unlock();
  };
  EXPECT_EQ(window.reply(window.call("qy_check")), R"({"error":"no","ok":false})");
  EXPECT_TRUE(lockFree);
}

TEST_F(FrameTest, AskIsAnsweredWhileALongBodyHoldsTheLock) {
  Gate release;
  std::atomic<bool> holding{false};
  frame.bindThreaded("qy_connect", [&](const std::string&) {
    holding = true;
    release.wait();
    return json{{"ok", true}, {"up", true}};
  });
  frame.bindUnlocked("qy_ask", [](const std::string& r) {
    return json{{"ok", true}, {"say", "asked " + firstArg(r)}};
  });

  const std::string connect = window.call("qy_connect");
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // Made while qy_connect is parked at the gate with the lock held. If this call needed that lock,
  // reply() would wait out its ten-second limit and return an empty string.
  const std::string asked = window.call("qy_ask", R"(["the capital of Peru"])");
  EXPECT_EQ(window.reply(asked), R"({"ok":true,"say":"asked the capital of Peru"})");
  // Shows that the long call was still unfinished when the question was answered, so the two
  // really overlapped.
  EXPECT_FALSE(window.answered(connect));

  release.open();
  EXPECT_EQ(window.reply(connect), R"({"ok":true,"up":true})");
}

// Unlike a body bound with bindThreaded, the exception's message is dropped from the reply.
TEST_F(FrameTest, AnUnlockedBodyThatRaisesAnswersOkFalse) {
  frame.bindUnlocked("qy_ask", [](const std::string&) -> json { throw std::runtime_error("x"); });
  EXPECT_EQ(window.reply(window.call("qy_ask")), R"({"ok":false})");
}

// The body runs on the caller's own thread, so answered() is true at once without waiting, and
// ranOn needs no lock.
TEST_F(FrameTest, SyncCallsAreAnsweredBeforeTheCallReturns) {
  std::thread::id ranOn;
  frame.bindSync("qy_settle", [&](const std::string&) {
    ranOn = std::this_thread::get_id();
    return json(nullptr);
  });
  const std::string id = window.call("qy_settle");
  EXPECT_TRUE(window.answered(id));
  EXPECT_EQ(window.reply(id), "null");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// The way chosen for shutdown: closing does not wait; a worker that finishes afterwards
// never touches the window again, and the objects it uses are kept alive by the caller.
TEST_F(FrameTest, CloseDoesNotWaitAndLateWorkersLeaveTheWindowAlone) {
  Gate release;
  std::atomic<bool> holding{false};
  frame.bindThreaded("qy_connect", [&](const std::string&) {
    holding = true;
    release.wait();
    return json{{"ok", true}};
  });
  frame.bindUnlocked("qy_ask", [&](const std::string&) {
    release.wait();
    return json{{"ok", false}};
  });
  const std::string connect = window.call("qy_connect");
  const std::string asked = window.call("qy_ask");
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  const auto start = std::chrono::steady_clock::now();
  // Both calls are counted, although nothing here waits for the qy_ask body to begin.
  EXPECT_EQ(frame.close(), 2u);
  // Both bodies are still held by the gate, so a close that joined its workers could not return at
  // all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  release.open();
  // Both workers must be done before the checks below; otherwise the missing replies would only
  // mean that they had not finished yet.
  EXPECT_TRUE(eventually([&] { return frame.running() == 0; }));
  EXPECT_FALSE(window.answered(connect));
  EXPECT_FALSE(window.answered(asked));
}

TEST(FrameLifetime, WorkersOutliveTheFrameObject) {
  FakeWindow window;
  std::mutex lock;
  Gate release;
  std::string id;
  {
    // The window, lock and gate are declared outside this block, so they outlive the frame, which
    // is destroyed at the closing brace while its body cannot yet have finished. Unlike after
    // close(), the reply must still arrive.
    Frame frame(window, lock);
    frame.bindThreaded("qy_state", [&](const std::string&) {
      release.wait();
      return json{{"ok", true}};
    });
    id = window.call("qy_state");
  }
  release.open();
  EXPECT_EQ(window.reply(id), R"({"ok":true})");
}

}  // namespace
}  // namespace qy::ui
