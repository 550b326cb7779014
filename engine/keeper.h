// Keeps a running tunnel current while the window is open: watches its counters for a
// tunnel that carries nothing, and asks the engine to renew when the day, the place or
// the silence calls for it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/silence.h"
#include "tunnel/tunnel.h"

namespace qy {

class Keeper {
public:
  using Clock = std::function<std::int64_t()>;  // milliseconds of a steady clock

  Keeper(Engine& engine, Tunnel& tunnel, Clock clock = steadyNow);

  // One look, with the application's lock held. Cheap while the tunnel is off: one
  // look for its interface's counters.
  void pass();
  // Renews now if anything calls for it (the command line's renew); raises what the
  // engine raises. Gives whether it renewed.
  bool renewNow();

  // As of the last look: the tunnel is up and nothing comes back through it.
  bool dead() const { return dead_; }
  // Why the last renewal failed, in the words of a connect's failure; empty after one
  // that worked.
  const std::string& trouble() const { return trouble_; }

  static std::int64_t steadyNow();

  // A failed renewal is tried again after a minute, then after twice as long each time,
  // up to half an hour: a service that refuses is not asked every few seconds all day.
  static constexpr std::int64_t kFirstWaitMs = 60'000;
  static constexpr std::int64_t kLongestWaitMs = 1'800'000;

private:
  void renewing(std::int64_t now);
  void succeeded(bool renewed);
  void failed(std::int64_t now, std::string why);

  Engine& engine_;
  Tunnel& tunnel_;
  Clock clock_;
  Silence silence_;
  bool dead_ = false;
  std::string trouble_;
  std::int64_t wait_ = 0;     // the pause after the latest failure; 0 after a success
  std::int64_t nextTry_ = 0;  // no automatic renewal before this
};

}  // namespace qy
