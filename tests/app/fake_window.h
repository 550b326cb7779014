// A window without a display: page calls are made by the test, replies and scripts are
// recorded, and dispatched tasks run when the test says so (its "event loop").
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/surface.h"

namespace qy::ui::test {

class FakeWindow : public Surface {
public:
  // Called inside resolve, on the worker's thread, before the reply is recorded.
  std::function<void(const std::string& id)> onResolve;

  void bind(const std::string& name, Call call) override {
    std::lock_guard g(m_);
    calls_[name] = std::move(call);
    names.push_back(name);
  }
  void resolve(const std::string& id, const std::string& reply) override {
    if (onResolve) onResolve(id);
    std::lock_guard g(m_);
    replies_[id] = reply;
    order.push_back(id);
    cv_.notify_all();
  }
  void dispatch(std::function<void()> task) override {
    std::lock_guard g(m_);
    tasks_.push_back(std::move(task));
  }
  void eval(const std::string& script) override { scripts.push_back(script); }
  void raise() override { events.push_back("raise"); }
  void settle() override { events.push_back("settle"); }

  // The page calls name with the request; the call id is returned.
  std::string call(const std::string& name, const std::string& request = "[]") {
    Call c;
    std::string id;
    {
      std::lock_guard g(m_);
      c = calls_.at(name);
      id = std::to_string(++next_);
    }
    c(id, request);
    return id;
  }

  // The reply to id, waiting up to the limit; empty when none came.
  std::string reply(const std::string& id,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(m_);
    cv_.wait_for(g, limit, [&] { return replies_.count(id) > 0; });
    auto it = replies_.find(id);
    return it == replies_.end() ? std::string() : it->second;
  }

  bool answered(const std::string& id) {
    std::lock_guard g(m_);
    return replies_.count(id) > 0;
  }

  // Runs what was dispatched so far, as the event loop would.
  std::size_t runTasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard g(m_);
      now.swap(tasks_);
    }
    for (auto& t : now) t();
    return now.size();
  }

  std::vector<std::string> names;
  std::vector<std::string> order;  // call ids in the order they were answered
  std::vector<std::string> scripts;
  std::vector<std::string> events;

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Call> calls_;
  std::map<std::string, std::string> replies_;
  std::deque<std::function<void()>> tasks_;
  int next_ = 0;
};

}  // namespace qy::ui::test
