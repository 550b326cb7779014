#include "engine/plan.h"

#include <ctime>
#include <regex>
#include <string_view>

namespace qy {
namespace {

// Built once, before any other thread exists, and only read afterwards.
const std::regex KEY("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$");
const std::regex ADDRESS("^10\\.66\\.\\d{1,3}\\.\\d{1,3}/32$");
const std::regex IPV4("^\\d{1,3}(\\.\\d{1,3}){3}$");
const std::regex ENDPOINT("^[A-Za-z0-9.-]+:\\d{1,5}$");
const std::regex FILE_KEY("^[0-9a-f]{64}$");
const std::regex EXIT_ID("^[a-z0-9-]{1,16}$");

// The service's own resolver inside the tunnel.
const std::string kStrictDns = "10.66.4.1";

bool matches(const std::string& text, const std::regex& pattern) {
  if (text.find_first_of("\n\r") != std::string::npos) return false;
  return std::regex_match(text, pattern);
}

}  // namespace

namespace plan {

bool validExitId(const std::string& id) { return matches(id, EXIT_ID); }

bool validFileKey(const std::string& key) { return matches(key, FILE_KEY); }

bool valid(const Place& place) {
  return matches(place.address, ADDRESS) && matches(place.serverPublicKey, KEY) &&
         matches(place.dns, IPV4) && matches(place.endpoint, ENDPOINT) &&
         (place.presharedKey.empty() || matches(place.presharedKey, KEY));
}

std::string config(const std::string& privateKey, const Place& place, bool strict) {
  const std::string& dns = strict ? kStrictDns : place.dns;
  // Built in one reserved buffer: the text holds the private key, and the caller wipes it.
  std::string text;
  text.reserve(256 + privateKey.size() + place.address.size() + dns.size() +
               place.serverPublicKey.size() + place.presharedKey.size() + place.endpoint.size());
  const auto line = [&text](std::string_view head, const std::string& value) {
    text += head;
    text += value;
    text += '\n';
  };
  text += "[Interface]\n";
  line("PrivateKey = ", privateKey);
  line("Address = ", place.address);
  line("DNS = ", dns);
  text += "\n[Peer]\n";
  line("PublicKey = ", place.serverPublicKey);
  if (!place.presharedKey.empty()) line("PresharedKey = ", place.presharedKey);
  text += "AllowedIPs = 0.0.0.0/0, ::/0\n";
  line("Endpoint = ", place.endpoint);
  text += "PersistentKeepalive = 25\n";
  return text;
}

bool newKeyDue(const std::string& made, const std::string& today) { return made != today; }

bool lapsed(const std::string& until, const std::string& today) { return until < today; }

std::string todayUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return std::string(text, n);
}

}  // namespace plan
}  // namespace qy
