// The window layer for real, under Xvfb: the binding frame over a real web view (replies
// from worker threads reach the page as data, dispatch and eval, calls in flight when the
// window closes), and a page that cannot be navigated away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "app/frame.h"
#include "desktop/window.h"

namespace qy::ui {
namespace {

using nlohmann::json;

class WindowTest : public testing::Test {
protected:
  void SetUp() override {
    try {
      window = std::make_unique<Window>();
    } catch (const std::runtime_error&) {
      GTEST_SKIP() << "no display";
    }
    window->setTitle("Quillory");
    window->setSize(440, 680, SizeHint::none);
    frame = std::make_unique<Frame>(*window, lock);
    // The page says what it saw; {"done":true} among it ends the run.
    frame->bindSync("report", [this](const std::string& request) {
      const json args = json::parse(request);
      reports.push_back(args.at(0));
      if (args.at(0).value("done", false)) window->close();
      return json(nullptr);
    });
  }

  void TearDown() override {
    if (frame) frame->close();
    window.reset();
  }

  // Shows the page and runs the loop until the page is done or a deadline passes.
  void show(const std::string& html, int seconds = 30) {
    window->setHtml(html);
    const guint deadline = g_timeout_add_seconds(
        static_cast<guint>(seconds), [](gpointer w) { static_cast<Window*>(w)->close(); return G_SOURCE_REMOVE; },
        window.get());
    window->run();
    if (!reports.empty() && reports.back().value("done", false)) g_source_remove(deadline);
  }

  std::unique_ptr<Window> window;
  std::mutex lock;
  std::unique_ptr<Frame> frame;
  std::vector<json> reports;
};

TEST_F(WindowTest, RepliesFromWorkerThreadsReachThePageAsData) {
  std::atomic<int> threads{0};
  const std::thread::id loop = std::this_thread::get_id();
  frame->bindThreaded("echo", [&](const std::string& request) {
    if (std::this_thread::get_id() != loop) ++threads;
    return json{{"ok", true}, {"value", json::parse(request).at(0)}};
  });
  // The first call is made before the document has even been parsed.
  show(R"(<!doctype html><html><head><script>
const early = echo("before the page");
</script></head><body><script>
(async () => { try {
  const cases = ["<\/script><script>window.pwned = 1<\/script>", "\"); window.pwned = 1; (\"",
                 "'; window.pwned = 1; '", "\\", "\u2028\u2029", "ünï ✓", {a: [1, null, true]}, 12.5];
  const got = [(await early).value];
  for (const c of cases) got.push((await echo(c)).value);
  report({got, pwned: typeof window.pwned !== "undefined", done: true});
} catch (e) { report({error: String(e), done: true}); } })();
</script></body></html>)");
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_FALSE(reports[0].contains("error")) << reports[0]["error"];
  const json want = {"before the page",
                     "</script><script>window.pwned = 1</script>",
                     "\"); window.pwned = 1; (\"",
                     "'; window.pwned = 1; '",
                     "\\",
                     "\u2028\u2029",
                     "ünï ✓",
                     {{"a", {1, nullptr, true}}},
                     12.5};
  EXPECT_EQ(reports[0]["got"], want);
  EXPECT_FALSE(reports[0]["pwned"].get<bool>());
  EXPECT_EQ(threads.load(), 9);
}

TEST_F(WindowTest, DispatchedFromAnyThreadAndEvaluatedInThePage) {
  std::thread worker;
  frame->bindSync("start", [&](const std::string&) {
    worker = std::thread([w = window.get()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      w->dispatch([w] { w->eval("report({evaluated: document.title, done: true})"); });
    });
    return json(nullptr);
  });
  show("<!doctype html><title>evaluated here</title><script>start();</script>");
  if (worker.joinable()) worker.join();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["evaluated"], "evaluated here");
  // An id never given, or given to a page long gone, is dropped.
  window->resolve("no such call", "{}");
}

TEST_F(WindowTest, ClosingWhileCallsAreInFlightEndsWithoutThem) {
  std::atomic<bool> finished{false};
  frame->bindThreaded("slow", [&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    finished = true;
    return json{{"ok", true}};
  });
  show("<!doctype html><script>slow(); slow(); report({called: true, done: true});</script>");
  ASSERT_EQ(reports.size(), 1u);
  // The window goes while both still run; their replies find it gone.
  EXPECT_GE(frame->close(), 1u);
  window.reset();
  const auto start = std::chrono::steady_clock::now();
  while (frame->running() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(frame->running(), 0u);
}

// A listener on loopback that counts who connects: a page that got away would fetch from it.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++accepted_;
            ::close(c);
          }
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(WindowTest, ThePageStaysWhereItIs) {
  Listener listener;
  const std::string at = "http://127.0.0.1:" + std::to_string(listener.port());
  // No security policy on this page: the window's own decision is what holds. A file
  // dropped on a web view is opened as a file: address, which the last attempt stands for.
  show(R"(<!doctype html><html><body>
<a id="link" href=")" + at + R"(/link">a link</a>
<form id="form" method="post" action=")" + at + R"(/form"><input name="a" value="b"></form>
<script>
window.addEventListener("load", () => {
  document.getElementById("link").click();
  document.getElementById("form").submit();
  const opened = window.open(")" + at + R"(/open");
  setTimeout(() => { location.href = ")" + at + R"(/location"; }, 100);
  setTimeout(() => { location.href = "file:///etc/hostname"; }, 200);
  setTimeout(() => report({href: location.href, opened: opened !== null, done: true}), 1500);
});
</script></body></html>)");
  ASSERT_EQ(reports.size(), 1u) << "the page went away";
  EXPECT_EQ(reports[0]["href"], "about:blank");
  EXPECT_FALSE(reports[0]["opened"].get<bool>());
  EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace
}  // namespace qy::ui
