// The five calls to the service and to a tunnel's server, and the readers of their answers.
#include "service/servers.h"

#include <nlohmann/json.hpp>

#include "engine/plan.h"
#include "service/http.h"
#include "storage/keys.h"
#include "storage/private_file.h"

namespace qy::servers {
namespace {

using nlohmann::json;

const std::string kOurServer = "our server";
const std::string kTunnelServer = "the tunnel's server";

struct Answer {
  int status = 0;
  json object;
};

// A text shorter than eight characters simply compares unequal. The match is case-sensitive, as in
// http::call.
bool isHttps(const std::string& url) { return url.compare(0, 8, "https://") == 0; }

// Compact, keys in byte order, UTF-8 as it stands; invalid UTF-8 raises before sending.
Answer call(const std::string& method, const std::string& url, const json& body,
            const std::string& bearer) {
  // A null body becomes empty text, so http::call sends neither a body nor a Content-Type.
  const std::string text =
      body.is_null() ? std::string() : body.dump(-1, ' ', false, json::error_handler_t::strict);
  // When no answer came, status is 0 and the empty body reads as {}, so callers can look into the
  // object at any status.
  http::Response response = http::call(method, url, text, bearer);
  return {response.status, answerObject(response.body)};
}

// The refusal of a call to the service for a status other than 200.
[[noreturn]] void refuseFromService(const Answer& answer) {
  // Status 0 has to be told apart first: saidNo would report it as "our server said no (0)".
  if (answer.status == 0) throw Refused("our server could not be reached");
  throw Refused(saidNo(answer.object, answer.status, kOurServer));
}

}  // namespace

json answerObject(const std::string& text) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // ends as {} like an array or a number would.
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return json::object();
  return parsed;
}

std::string str(const json& answer, const std::string& key, const std::string& fallback) {
  if (!answer.is_object()) return fallback;
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

std::string saidNo(const json& answer, int status, const std::string& who) {
  if (answer.is_object()) {
    // An "error" that is an empty string is passed on as it stands; only a missing or non-string
    // one gets the fallback text.
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return error->get<std::string>();
  }
  return who + " said no (" + std::to_string(status) + ")";
}

std::vector<Exit> exitsIn(const json& answer) {
  std::vector<Exit> list;
  if (!answer.is_object()) return list;
  const auto found = answer.find("exits");
  if (found == answer.end() || !found->is_array()) return list;
  for (const json& element : *found) {
    // A bad element is skipped alone, so one malformed exit does not cost the user the rest of the
    // list.
    if (!element.is_object()) continue;
    std::string id = str(element, "id", "");
    if (!plan::validExitId(id)) continue;
    Exit exit;
    // The name falls back to the id, so id may be moved from only after this line.
    exit.name = str(element, "name", id);
    exit.country = str(element, "country", "");
    exit.up = str(element, "state", "") == "up";
    exit.id = std::move(id);
    list.push_back(std::move(exit));
  }
  return list;
}

std::vector<Exit> exits(const std::string& base) {
  const Answer answer = call("GET", base + "/v1/vpn/exits", json(), "");
  if (answer.status != 200) refuseFromService(answer);
  return exitsIn(answer.object);
}

Grant grant(const std::string& base, const std::string& key, const std::string& fileKey,
            const std::string& exit) {
  json body = {{"key", key}};
  // An exit id that fails the check is left out of the request rather than refused here.
  if (plan::validExitId(exit)) body["exit"] = exit;
  // An empty bearer makes http::call leave out the Authorization header, so a malformed file key
  // is never sent.
  std::string bearer = plan::validFileKey(fileKey) ? fileKey : std::string();
  Answer answer;
  // Writing the body raises when key is not valid UTF-8, so this copy of the credential is wiped
  // on the throwing path too.
  try {
    answer = call("POST", base + "/v1/vpn/grant", body, bearer);
  } catch (...) {
    keys::wipe(bearer);
    throw;
  }
  keys::wipe(bearer);
  // This must come before the general test, which would turn "not yet" into a Refused.
  if (answer.status == 404) throw NotYet();
  if (answer.status != 200) refuseFromService(answer);
  Grant given;
  given.grant = str(answer.object, "grant", "");
  given.until = str(answer.object, "until", "");
  given.endpoint = str(answer.object, "endpoint", "");
  given.peers = str(answer.object, "peers", "");
  // Even a 200 can come without a usable place. A peers address that is missing or not https
  // counts as "not yet", because join posts the grant there.
  if (given.endpoint.empty() || !isHttps(given.peers)) throw NotYet();
  return given;
}

Place join(const Grant& grant) {
  // A fresh pair for each join. It has to live until the answer is read, since only its private
  // half opens a ciphertext made for the public half sent here.
  const keys::Quantum pair;
  const json body = {{"grant", grant.grant}, {"kem", pair.publicBase64()}};
  const Answer answer = call("POST", grant.peers, body, "");
  if (answer.status == 503) throw Refused("the tunnel's server is full");
  if (answer.status == 0) throw Refused("the tunnel's server could not be reached");
  if (answer.status != 200) throw Refused(saidNo(answer.object, answer.status, kTunnelServer));

  Place place;
  const std::string ciphertext = str(answer.object, "kem_ciphertext", "");
  if (!ciphertext.empty()) {
    std::optional<std::string> shared = pair.presharedKey(ciphertext);
    // No value means the ciphertext was not Base64 of the exact ML-KEM-768 length, or
    // decapsulation refused it. The join then fails instead of going on without the preshared key.
    if (!shared) throw Refused("the tunnel's server answered something we will not use");
    place.presharedKey = std::move(*shared);
  }
  place.address = str(answer.object, "address", "");
  place.serverPublicKey = str(answer.object, "server_public_key", "");
  place.dns = str(answer.object, "dns", "");
  // Endpoint, grant and until come from the service's grant; whatever the tunnel's server says
  // under those names is ignored.
  place.endpoint = grant.endpoint;
  place.grant = grant.grant;
  place.until = grant.until;
  return place;
}

Seen check(const std::string& base) {
  const Answer answer = call("GET", base + "/v1/vpn/check", json(), "");
  if (answer.status != 200) refuseFromService(answer);
  Seen seen;
  seen.address = str(answer.object, "address", "");
  const auto tunnel = answer.object.find("tunnel");
  // Only a JSON true counts: a missing value, "true" as a string or 1 all read as not in the
  // tunnel.
  seen.tunnel = tunnel != answer.object.end() && tunnel->is_boolean() && tunnel->get<bool>();
  return seen;
}

void leave(const std::string& peers, const std::string& grant) {
  if (!isHttps(peers)) return;
  // Giving a place back is best effort: even a token that cannot be written is let go.
  try {
    // The status is ignored, so a refusal or an unreachable server passes silently. Exceptions
    // other than the JSON library's still reach the caller.
    call("DELETE", peers, json{{"grant", grant}}, "");
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace qy::servers
