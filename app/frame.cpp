#include "app/frame.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "storage/private_file.h"

namespace qy::ui {

// What the frame shares with its workers: whether the window may still be answered, and
// how many workers are under way.
struct Frame::Calls {
  std::mutex m;
  bool open = true;
  std::size_t running = 0;
  Surface* window = nullptr;

  // Under m, so close() cannot slip between the test and the resolve.
  void answer(const std::string& id, const std::string& reply) {
    std::lock_guard guard(m);
    if (open) {
      window->resolve(id, reply);
    }
  }

  void done() {
    std::lock_guard guard(m);
    --running;
  }
};

namespace {

using Calls = Frame::Calls;

// One call's work item; it belongs to its worker and dies with it.
struct Work {
  std::string id;
  std::string request;
  Body body;
  std::shared_ptr<Calls> calls;
  std::mutex* lock;  // null for the unlocked form
};

void serve(Work work) {
  nlohmann::json reply;
  if (work.lock) {
    std::unique_lock guard(*work.lock);
    reply = guarded(work.body, work.request);
  } else {
    try {
      reply = work.body(work.request);
    } catch (const std::exception&) {
      reply = {{"ok", false}};
    }
  }
  // The request may carry a secret (qy_sign_in's account key): not left in freed memory.
  keys::wipe(work.request);
  work.calls->answer(work.id, compact(reply));
  work.calls->done();
}

// A call whose worker cannot be started stays unanswered; the program goes on.
void start(Work work) {
  {
    std::lock_guard guard(work.calls->m);
    ++work.calls->running;
  }
  auto calls = work.calls;
  try {
    std::thread(serve, std::move(work)).detach();
  } catch (const std::system_error&) {
    calls->done();
  }
}

}  // namespace

Frame::Frame(Surface& window, std::mutex& bindingMutex)
    : window_(window), lock_(bindingMutex), calls_(std::make_shared<Calls>()) {
  calls_->window = &window;
}

void Frame::bindThreaded(const std::string& name, Body body) {
  window_.bind(name, [body = std::move(body), calls = calls_, lock = &lock_](
                         const std::string& id, const std::string& request) {
    start(Work{id, request, body, calls, lock});
  });
}

void Frame::bindUnlocked(const std::string& name, Body body) {
  window_.bind(name, [body = std::move(body), calls = calls_](const std::string& id,
                                                              const std::string& request) {
    start(Work{id, request, body, calls, nullptr});
  });
}

void Frame::bindSync(const std::string& name, Body body) {
  window_.bind(name, [body = std::move(body), calls = calls_](const std::string& id,
                                                              const std::string& request) {
    nlohmann::json reply;
    try {
      reply = body(request);
    } catch (const std::exception&) {
      reply = nullptr;
    }
    calls->answer(id, compact(reply));
  });
}

std::size_t Frame::close() {
  std::lock_guard guard(calls_->m);
  calls_->open = false;
  return calls_->running;
}

std::size_t Frame::running() const {
  std::lock_guard guard(calls_->m);
  return calls_->running;
}

}  // namespace qy::ui
