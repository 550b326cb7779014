// Tells a running tunnel that sends but hears nothing back: the server no longer holds
// the place (it ended, or the server forgot it), so every route leads nowhere.
#pragma once
#include <cstdint>
#include <optional>

#include "tunnel/tunnel.h"

namespace qy {

// Fed the tunnel interface's counters every few seconds. A healthy WireGuard peer answers
// at least once per session, and a session may last no longer than REJECT_AFTER_TIME
// (180 s); the keepalive every 25 s makes sure something goes out. So nothing received
// for longer than that while something went out means nobody is answering.
class Silence {
public:
  static constexpr std::int64_t kLimitMs = 180'000;

  // One reading of the counters at now (milliseconds of a steady clock).
  void see(const Traffic& traffic, std::int64_t now);
  // The interface is gone; a later one starts afresh.
  void forget() { last_.reset(); }
  bool dead(std::int64_t now) const;

private:
  struct Mark {
    Traffic traffic;       // the latest reading
    std::int64_t heard;    // when the received count last grew (or counting began)
    std::uint64_t sentThen;  // the sent count at that moment
  };
  std::optional<Mark> last_;
};

}  // namespace qy
