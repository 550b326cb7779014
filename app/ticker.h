// The reminder ticker: about every five seconds, once the page listens, hands the due
// reminders to the page over a raised window; on the same beat it runs the app's other
// chores.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/surface.h"

namespace qy::ui {

// Crosses threads without the lock: set by qy_companion_state and by shutdown.
struct TickerFlags {
  std::atomic<bool> pageListening{false};
  std::atomic<bool> stopTicker{false};
};

// The script the page runs for reminders: window.qyDue([...]).
std::string dueScript(const std::vector<std::string>& texts);

struct TickerTiming {
  std::chrono::milliseconds step{250};
  int steps = 20;  // a pass about every five seconds
};

class Ticker {
public:
  // Takes the due reminders out of the companion's book; called under the lock.
  using Due = std::function<std::vector<std::string>(std::int64_t now)>;
  using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch

  Ticker(TickerFlags& flags, std::mutex& bindingMutex, Due due, Surface& window,
         Clock clock = systemClock, TickerTiming timing = {});
  ~Ticker();  // stops it if still running
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Work done under the lock at every pass, whether or not the page listens; set before
  // start. The tunnel's keeper runs here: natively, so a hidden or throttled page does not
  // hold back a renewal at midnight.
  void alsoEachPass(std::function<void()> chore) { chore_ = std::move(chore); }

  void start();
  // Sets stopTicker and waits for the thread, which notices within one step.
  void stop();
  // One look for due reminders; the thread's loop calls it.
  void pass();

  static std::int64_t systemClock();

private:
  void loop();
  bool lockUnlessStopping(std::unique_lock<std::mutex>& guard);

  TickerFlags& flags_;
  std::mutex& lock_;
  Due due_;
  Surface& window_;
  Clock clock_;
  TickerTiming timing_;
  std::function<void()> chore_;
  std::thread thread_;
};

}  // namespace qy::ui
