// The frame the page's calls run in: a detached worker per call, one lock around the
// threaded bodies, every reply compact JSON resolved with status 0.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "app/replies.h"
#include "app/surface.h"

namespace qy::ui {

class Frame {
public:
  Frame(Surface& window, std::mutex& bindingMutex);

  // A worker per call holds the lock for the whole body; failures become failure
  // replies, and the lock is released before the reply is resolved.
  void bindThreaded(const std::string& name, Body body);
  // A worker per call without the lock (qy_ask): the body's value is the reply, and a
  // body that raises all the same answers {"ok":false}.
  void bindUnlocked(const std::string& name, Body body);
  // Runs on the event-loop thread and is answered at once (qy_settle, qy_open).
  void bindSync(const std::string& name, Body body);

  // From now on no worker touches the window; bodies still running finish on their own.
  // Gives how many workers were still running.
  std::size_t close();
  std::size_t running() const;

  struct Calls;

private:
  Surface& window_;
  std::mutex& lock_;
  std::shared_ptr<Calls> calls_;  // shared with every worker, so it outlives the frame
};

}  // namespace qy::ui
