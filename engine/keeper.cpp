#include "engine/keeper.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "service/failures.h"
#include "tunnel/helper.h"

namespace qy {
namespace {

const char* const kNotYet = "the tunnel's server is not switched on yet";

}  // namespace

Keeper::Keeper(Engine& engine, Tunnel& tunnel, Clock clock)
    : engine_(engine), tunnel_(tunnel), clock_(std::move(clock)) {
  if (!clock_) clock_ = steadyNow;
}

std::int64_t Keeper::steadyNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void Keeper::pass() {
  const std::int64_t now = clock_();
  const std::optional<Traffic> traffic = tunnel_.traffic();
  if (!traffic || !engine_.ours(*traffic)) {
    // No interface, or another's: nothing of this user's runs that could go stale; the
    // next connect renews.
    silence_.forget();
    dead_ = false;
    return;
  }
  silence_.see(*traffic, now);
  const bool wasDead = dead_;
  dead_ = silence_.dead(now);
  if (now < nextTry_) return;
  // A tunnel found dead is said for one look, so the page and the status line can tell
  // the user why it blinks, and renewed at the next.
  if (dead_ ? !wasDead : !engine_.renewalDue()) return;
  renewing(now);
}

bool Keeper::renewNow() {
  try {
    const bool renewed = engine_.renew(dead_);
    succeeded(renewed);
    return renewed;
  } catch (const servers::NotYet&) {
    failed(clock_(), kNotYet);
    throw;
  } catch (const std::exception& e) {
    failed(clock_(), e.what());
    throw;
  }
}

void Keeper::renewing(std::int64_t now) {
  try {
    succeeded(engine_.renew(dead_));
  } catch (const servers::NotYet&) {
    failed(now, kNotYet);
  } catch (const std::exception& e) {
    failed(now, e.what());
  }
}

void Keeper::succeeded(bool renewed) {
  if (renewed) {
    silence_.forget();
    dead_ = false;
  }
  trouble_.clear();
  wait_ = 0;
  nextTry_ = 0;
}

void Keeper::failed(std::int64_t now, std::string why) {
  // The helper knows whose the tunnel is: one it says is another's is left alone from now on.
  if (why.find(helper::kNotQuillorys) != std::string::npos || why.find(helper::kAnotherUsers) != std::string::npos) {
    engine_.disown();
    silence_.forget();
    dead_ = false;
  }
  trouble_ = std::move(why);
  wait_ = wait_ == 0 ? kFirstWaitMs : std::min(wait_ * 2, kLongestWaitMs);
  nextTry_ = now + wait_;
}

}  // namespace qy
