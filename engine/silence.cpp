#include "engine/silence.h"

namespace qy {

void Silence::see(const Traffic& traffic, std::int64_t now) {
  // Another index, or counters that went back: a new interface of the same name.
  const bool fresh = !last_ || traffic.index != last_->traffic.index || traffic.received < last_->traffic.received ||
                     traffic.sent < last_->traffic.sent;
  if (fresh || traffic.received != last_->traffic.received) {
    last_ = Mark{traffic, now, traffic.sent};
    return;
  }
  last_->traffic = traffic;
}

bool Silence::dead(std::int64_t now) const {
  return last_ && now - last_->heard > kLimitMs && last_->traffic.sent > last_->sentThen;
}

}  // namespace qy
