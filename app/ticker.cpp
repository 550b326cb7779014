#include "app/ticker.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/replies.h"

namespace qy::ui {

std::string dueScript(const std::vector<std::string>& texts) {
  return "window.qyDue(" + compact(nlohmann::json(texts)) + ")";
}

Ticker::Ticker(TickerFlags& flags, std::mutex& bindingMutex, Due due, Surface& window,
               Clock clock, TickerTiming timing)
    : flags_(flags),
      lock_(bindingMutex),
      due_(std::move(due)),
      window_(window),
      clock_(std::move(clock)),
      timing_(timing) {}

Ticker::~Ticker() { stop(); }

void Ticker::start() { thread_ = std::thread(&Ticker::loop, this); }

void Ticker::stop() {
  flags_.stopTicker.exchange(true);
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::int64_t Ticker::systemClock() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The lock, waited for a step at a time: a call that holds it for long (a service that does
// not answer) must not keep a closing window's ticker, and so the program, from ending.
bool Ticker::lockUnlessStopping(std::unique_lock<std::mutex>& guard) {
  while (!guard.try_lock()) {
    if (flags_.stopTicker.load()) return false;
    std::this_thread::sleep_for(std::min(timing_.step, std::chrono::milliseconds(50)));
  }
  return true;
}

void Ticker::pass() {
  if (chore_) {
    std::unique_lock guard(lock_, std::defer_lock);
    if (!lockUnlessStopping(guard)) return;
    try {
      chore_();
    } catch (const std::exception&) {
      // costs this pass only
    }
  }
  std::vector<std::string> texts;
  if (flags_.pageListening.load()) {
    std::unique_lock guard(lock_, std::defer_lock);
    if (!lockUnlessStopping(guard)) return;
    try {
      texts = due_(clock_());
    } catch (const std::exception&) {
      texts.clear();  // costs this pass only
    }
  }
  if (texts.empty()) {
    return;
  }
  // Window work belongs to the event-loop thread; the ticker does not wait for it.
  window_.dispatch([window = &window_, script = dueScript(texts)] {
    window->raise();
    window->eval(script);
  });
}

void Ticker::loop() {
  while (!flags_.stopTicker.load()) {
    pass();
    for (int i = 0; i < timing_.steps; ++i) {
      if (flags_.stopTicker.load()) {
        return;
      }
      std::this_thread::sleep_for(timing_.step);
    }
  }
}

}  // namespace qy::ui
