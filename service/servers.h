// The calls to the service and to a tunnel's server.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/place.h"
#include "service/failures.h"

namespace qy {

struct Exit {
  std::string id;
  std::string name;
  std::string country;
  bool up = false;
};

namespace servers {

struct Grant {
  std::string grant;
  std::string until;
  std::string endpoint;
  std::string peers;
};

struct Seen {
  std::string address;
  bool tunnel = false;
};

std::vector<Exit> exits(const std::string& base);
Grant grant(const std::string& base, const std::string& key, const std::string& fileKey,
            const std::string& exit);
Place join(const Grant& grant);
Seen check(const std::string& base);
void leave(const std::string& peers, const std::string& grant);

// Internal readers of answers, visible for tests and fuzzing.

// The answer's text as a JSON object; anything else reads as the empty object.
nlohmann::json answerObject(const std::string& text);
// The value under key when it is a JSON string; otherwise the fallback.
std::string str(const nlohmann::json& answer, const std::string& key, const std::string& fallback);
// The answer's "error" when it is a string, else who + " said no (" + status + ")".
std::string saidNo(const nlohmann::json& answer, int status, const std::string& who);
// The usable exits of an exits answer, in its order.
std::vector<Exit> exitsIn(const nlohmann::json& answer);

}  // namespace servers
}  // namespace qy
