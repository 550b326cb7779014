// The reminder ticker over the real desk and companion bindings, with a fake window.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/companion_bindings.h"
#include "app/frame.h"
#include "app/ticker.h"
#include "companion/companion.h"
#include "fake_window.h"
#include "storage/bead.h"

namespace qy::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeWindow;

// A tunnel whose missing() names a piece, so the bindings can be built without one on the machine.
// Its up() throws instead of answering false, so code that asks for the state before looking at
// missing() gets an exception and not a believable answer.
class NoTunnel : public Tunnel {
public:
  std::string missing() const override { return "wg-quick is not installed"; }
  std::string missingLink() const override { return ""; }
  bool up() const override { throw std::logic_error("up() asked with a piece missing"); }
  void start(const std::string&) override {}
  void stop() override {}
  void forget() override {}
  bool blocksOutside() const override { return false; }
};

struct TickerTest : ::testing::Test {
  // The process id and the test's name keep runs and tests that overlap out of each other's store,
  // as in qy-ticker-4242-RaisedAndFloatingUntilSettle.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qy-ticker-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Milliseconds, and it stands still: the clock given to the ticker reads this field, so now -
  // 60'000 is exactly a minute overdue however slowly the test runs.
  std::int64_t now = 1'700'000'000'000;
  FakeWindow window;
  std::mutex bindingMutex;
  TickerFlags flags;
  // Declared before desk, which is built on *store: members are destroyed in reverse, so the desk
  // goes first.
  std::unique_ptr<Bead> store;
  std::unique_ptr<companion::Desk> desk;

  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = std::make_unique<Bead>(dir / "companion");
    desk = std::make_unique<companion::Desk>(*store);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Stores reminders as the companion would have; gives the texts due would hand out.
  std::vector<std::string> remind(std::initializer_list<std::pair<std::int64_t, const char*>> list) {
    // The book is stored before due() runs, and due() works on a copy, so working out the expected
    // texts takes nothing from what the ticker will find.
    companion::Book book = desk->load();
    for (auto [at, text] : list) book.remind(at, text);
    store->put("book", book.encode());
    companion::Book copy = book;
    return companion::due(copy, now);
  }

  // No thread is started here. A test calls pass() itself, then window.runTasks() to carry out
  // what the pass posted; until then the window has recorded nothing.
  Ticker ticker(Ticker::Due due) {
    return Ticker(flags, bindingMutex, std::move(due), window, [this] { return now; });
  }
  Ticker deskTicker() {
    return ticker([this](std::int64_t at) { return desk->due(at); });
  }
};

TEST(DueScript, IsTheHookWithACompactArray) {
  EXPECT_EQ(dueScript({"Stretch.", "Call \"Ana\"."}), R"(window.qyDue(["Stretch.","Call \"Ana\"."]))");
  // 0xC3 opens a two-byte UTF-8 sequence that never ends. It must come out as U+FFFD (EF BF BD),
  // where the JSON library's default is to throw, which would lose the whole script for one bad
  // byte.
  EXPECT_EQ(dueScript({std::string("a\xc3")}), "window.qyDue([\"a\xEF\xBF\xBD\"])");
}

TEST_F(TickerTest, AReminderDueBeforeThePageListensArrivesAtTheFirstPassAfter) {
  const auto texts = remind({{now - 60'000, "stretch"}});
  Frame frame(window, bindingMutex);
  NoTunnel tunnel;
  // The bindings get the same pageListening flag that the ticker reads through flags; this test
  // never sets it by hand.
  for (auto& [name, body] : companionBindings({*desk, tunnel, flags.pageListening}))
    frame.bindThreaded(name, body);
  Ticker t = deskTicker();

  t.pass();
  EXPECT_EQ(window.runTasks(), 0u);
  EXPECT_EQ(desk->reminders(), 1u) << "the reminder stays in the book until the page listens";

  // This call is what marks the page as listening. The reminder is still counted in the reply, and
  // only the pass after it takes it out of the book.
  EXPECT_EQ(window.reply(window.call("qy_companion_state")),
            R"({"notes":0,"ok":true,"reminders":1})");
  t.pass();
  EXPECT_EQ(window.runTasks(), 1u);
  EXPECT_EQ(window.events, (std::vector<std::string>{"raise"}));
  EXPECT_EQ(window.scripts, (std::vector<std::string>{dueScript(texts)}));
  EXPECT_EQ(desk->reminders(), 0u);

  t.pass();  // nothing more is due
  EXPECT_EQ(window.runTasks(), 0u);
}

TEST_F(TickerTest, TwoDueTogetherArriveInOneScriptEarliestFirst) {
  // Given out of order on purpose: one second late, 90 seconds late, and a minute ahead. The first
  // two are due and must come out as stretch, call Ana; the third stays in the book.
  const auto texts = remind({{now - 1'000, "call Ana"}, {now - 90'000, "stretch"}, {now + 60'000, "later"}});
  ASSERT_EQ(texts.size(), 2u);
  flags.pageListening = true;
  Ticker t = deskTicker();
  t.pass();
  EXPECT_EQ(window.runTasks(), 1u);
  ASSERT_EQ(window.scripts.size(), 1u);
  EXPECT_EQ(window.scripts[0], dueScript(texts));
  EXPECT_LT(window.scripts[0].find("stretch"), window.scripts[0].find("call Ana"));
  EXPECT_EQ(desk->reminders(), 1u);
}

TEST_F(TickerTest, RaisedAndFloatingUntilSettle) {
  remind({{now - 1'000, "stretch"}});
  flags.pageListening = true;
  Frame frame(window, bindingMutex);
  frame.bindSync("qy_settle", [this](const std::string&) {
    window.settle();
    return json(nullptr);
  });
  Ticker t = deskTicker();
  t.pass();
  window.runTasks();
  // Delivery raises the window and leaves it so; settle is recorded only once the page calls
  // qy_settle.
  EXPECT_EQ(window.events, (std::vector<std::string>{"raise"}));
  EXPECT_EQ(window.reply(window.call("qy_settle")), "null");
  EXPECT_EQ(window.events, (std::vector<std::string>{"raise", "settle"}));
}

TEST_F(TickerTest, AFailureCostsOnePassAndReleasesTheLock) {
  flags.pageListening = true;
  int calls = 0;
  // The return type is spelled out because a braced list such as {"stretch"} gives a lambda
  // nothing to deduce from.
  Ticker t = ticker([&](std::int64_t) -> std::vector<std::string> {
    if (++calls == 1) throw std::runtime_error("could not write companion");
    return {"stretch"};
  });
  t.pass();
  EXPECT_EQ(window.runTasks(), 0u);
  // ASSERT, since the unlock below is allowed only if this try_lock took the mutex.
  ASSERT_TRUE(bindingMutex.try_lock());
  bindingMutex.unlock();
  t.pass();
  EXPECT_EQ(window.runTasks(), 1u);
  EXPECT_EQ(window.scripts, (std::vector<std::string>{R"(window.qyDue(["stretch"]))"}));
}

// The tunnel's keeper rides on the same beat: under the lock, whether or not the page
// listens, and a chore that fails costs that pass only.
TEST_F(TickerTest, TheOtherChoresRunEveryPassUnderTheLock) {
  // pageListening is left unset here, so the chore has to run without it.
  Ticker t = deskTicker();
  int runs = 0;
  t.alsoEachPass([&] {
    bool held = false;
    // The lock is tried from a second thread because try_lock on a mutex the calling thread
    // already owns is undefined. The join makes held ready to read.
    std::thread([&] {
      held = !bindingMutex.try_lock();
      if (!held) bindingMutex.unlock();
    }).join();
    EXPECT_TRUE(held) << "the lock is held";
    // The first run throws after it is counted, so runs reaching 2 shows that the chore survives
    // its own failure.
    if (++runs == 1) throw std::runtime_error("our server could not be reached");
  });
  t.pass();
  t.pass();
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(bindingMutex.try_lock());
  bindingMutex.unlock();
}

// A call that holds the lock for long (a service that never answers) does not keep a
// closing window's ticker from ending.
TEST_F(TickerTest, AHeldLockDoesNotKeepTheTickerFromStopping) {
  flags.pageListening = true;
  bool ran = false;
  Ticker t(flags, bindingMutex, [](std::int64_t) { return std::vector<std::string>{}; }, window,
           [] { return std::int64_t{0}; }, TickerTiming{10ms, 2});
  t.alsoEachPass([&] { ran = true; });
  // Taken before start(), so no pass can get in and ran must stay false. Being declared after t,
  // it is also released before t is destroyed.
  std::lock_guard held(bindingMutex);
  t.start();
  // With steps of 10 ms and a look every 2, a pass is wanted after about 20 ms, so by 50 ms the
  // ticker has met the held lock.
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "stop waited for the lock";
  EXPECT_FALSE(ran);
}

TEST_F(TickerTest, TheThreadLooksEveryStepsAndStopsWithinAStep) {
  flags.pageListening = true;
  // Atomic because the ticker's thread counts while the test's thread reads.
  std::atomic<int> passes{0};
  Ticker t(flags, bindingMutex,
           [&](std::int64_t) {
             ++passes;
             return std::vector<std::string>{};
           },
           window, [] { return std::int64_t{0}; }, TickerTiming{10ms, 2});
  t.start();
  // Three passes need some 60 ms; the loop allows about two seconds for a busy machine and leaves
  // as soon as they are seen.
  for (int i = 0; i < 200 && passes < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(passes.load(), 3);
  const auto start = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(flags.stopTicker.load());
}

}  // namespace
}  // namespace qy::ui
