/*
 * Turns a body's exceptions into replies, writes replies as text and reads a call's first argument
 * from its request.
 */
#include "app/replies.h"

#include <exception>

#include "service/failures.h"

namespace qy::ui {

nlohmann::json guarded(const Body& body, const std::string& request) {
  try {
    return body(request);
  } catch (const servers::NotYet&) {
    return {{"ok", false}, {"notYet", true}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string firstArg(const std::string& request) {
  // With exceptions switched off, malformed text parses to a discarded value, which is not an
  // array and so gives the empty text.
  const auto args = nlohmann::json::parse(request, nullptr, false);
  if (args.is_array() && !args.empty() && args.front().is_string()) {
    return args.front().get<std::string>();
  }
  return {};
}

}  // namespace qy::ui
