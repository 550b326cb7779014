// The page's calls to the companion: each body turns the request text (the JSON array
// of the page's arguments) into its JSON reply.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/replies.h"
#include "companion/companion.h"
#include "service/http.h"
#include "tunnel/tunnel.h"

namespace qy::ui {

// Milliseconds since the Unix epoch from the system clock.
std::int64_t millisNow();

// What the three threaded bodies work on: the long-lived desk, the process-wide tunnel,
// and the flag that lets the reminder ticker look for due reminders.
struct Companion {
  companion::Desk& desk;
  Tunnel& tunnel;
  std::atomic<bool>& pageListening;
  std::function<std::int64_t()> clock = millisNow;
};

// Run under the binding lock; failures are mapped by guarded().
nlohmann::json companionLine(const Companion& c, const std::string& request);
nlohmann::json companionState(const Companion& c, const std::string& request);
nlohmann::json companionForget(const Companion& c, const std::string& request);

// qy_companion, qy_companion_state and qy_companion_forget, in registration order.
std::vector<std::pair<std::string, Body>> companionBindings(const Companion& c);

// The HTTP transport, replaceable in tests; qy::http::call in the program.
using Transport = std::function<http::Response(const std::string& method, const std::string& url,
                                               const std::string& body,
                                               const std::string& bearer)>;

// qy_ask, on its own thread without the lock: {"ok":true,"say":...} or {"ok":false}.
// Never raises.
nlohmann::json ask(const std::string& base, const Transport& transport,
                   const std::string& request);

}  // namespace qy::ui
