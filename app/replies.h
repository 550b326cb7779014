// The shape of every binding reply: compact JSON, failures turned into failure replies.
#pragma once
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qy::ui {

using Body = std::function<nlohmann::json(const std::string& request)>;

// Runs the body; "not yet" becomes {"notYet":true,"ok":false}, any other standard
// failure {"error":message,"ok":false}.
nlohmann::json guarded(const Body& body, const std::string& request);

// No spaces, members in ascending byte order, UTF-8 as is, invalid UTF-8 as U+FFFD.
std::string compact(const nlohmann::json& value);

// The call's first argument when it is a string; otherwise the empty text.
std::string firstArg(const std::string& request);

}  // namespace qy::ui
