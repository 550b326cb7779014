// Runs a piece of a test on a thread with a small stack, as the bindings' worker threads
// may have, so that anything that recurses once per byte of its input shows up.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>

namespace qy::testing {

inline constexpr std::size_t kSmallStack = 256 * 1024;

// Calls f on a new thread with `stack` bytes of stack; its exception comes back here.
inline void onSmallStack(const std::function<void()>& f, std::size_t stack = kSmallStack) {
  struct Job {
    const std::function<void()>* f;
    std::exception_ptr failure;
  } job{&f, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          (*j->f)();
        } catch (...) {
          j->failure = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) throw std::runtime_error("no thread");
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace qy::testing
