/*
 * Answers the page's companion calls along two separate paths. The bound bodies share one desk and
 * take no lock themselves, so their caller must hold it, and exceptions pass through to that
 * caller. The question to the service uses only its arguments and the transport, which is why it
 * can run without the lock.
 */
#include "app/companion_bindings.h"

#include <chrono>
#include <exception>

namespace qy::ui {

using nlohmann::json;

std::int64_t millisNow() {
  using namespace std::chrono;
  // The cast drops fractions: 1999.6 ms becomes 1999.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json companionLine(const Companion& c, const std::string& request) {
  const std::string line = firstArg(request);
  const std::int64_t now = c.clock();
  // With a piece missing the tunnel cannot be on; do not ask it.
  const bool tunnelOn = c.tunnel.missing().empty() && c.tunnel.up();
  const companion::Reply reply = c.desk.hear(line, now, tunnelOn);
  // Counted after hearing, so they include what the line changed.
  return {{"ok", true},
          {"say", reply.say},
          {"ask", reply.ask},
          {"protect", reply.protect},
          {"quiet", reply.quiet},
          {"notes", c.desk.notes()},
          {"reminders", c.desk.reminders()}};
}

json companionState(const Companion& c, const std::string&) {
  // Nothing here clears the flag again; repeated calls just set it once more.
  c.pageListening.store(true);
  return {{"ok", true}, {"notes", c.desk.notes()}, {"reminders", c.desk.reminders()}};
}

json companionForget(const Companion& c, const std::string&) {
  c.desk.forget();
  return {{"ok", true}};
}

std::vector<std::pair<std::string, Body>> companionBindings(const Companion& c) {
  // Each lambda copies c, but the copy still refers to the same desk, tunnel and flag, which must
  // outlive the bodies.
  return {
      {"qy_companion", [c](const std::string& r) { return companionLine(c, r); }},
      {"qy_companion_state", [c](const std::string& r) { return companionState(c, r); }},
      {"qy_companion_forget", [c](const std::string& r) { return companionForget(c, r); }},
  };
}

json ask(const std::string& base, const Transport& transport, const std::string& request) {
  try {
    const http::Response response =
        transport("POST", base + "/v1/chat", companion::question(firstArg(request)), "");
    // Any status but 200 counts as an empty answer, so both end in the same bare refusal as an
    // exception.
    const std::string said = response.status == 200 ? companion::answer(response.body) : "";
    if (!said.empty()) {
      return {{"ok", true}, {"say", said}};
    }
  } catch (const std::exception&) {
    // The page only learns that the service cannot be reached just now.
  }
  return {{"ok", false}};
}

}  // namespace qy::ui
