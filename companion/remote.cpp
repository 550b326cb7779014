// The two ends of the exchange with the remote chat service: the request body and the
// answer out of the reply. No state, no patterns: safe on any thread.
#include <nlohmann/json.hpp>

#include "companion/companion.h"

namespace qy::companion {

std::string question(std::string_view text) {
  // The default object type keeps keys sorted, so "history" comes before "said".
  nlohmann::json body = nlohmann::json::object();
  body["history"] = nlohmann::json::array();
  body["said"] = clean(text);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer(std::string_view body) {
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return {};
  const auto it = reply.find("reply");
  if (it == reply.end() || !it->is_string()) return {};
  return clean(it->get_ref<const std::string&>());
}

}  // namespace qy::companion
