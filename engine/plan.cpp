#include "engine/plan.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <ctime>
#include <stdexcept>
#include <string_view>

namespace qy {
namespace {

// A whole-text pattern on PCRE2's interpreter, which keeps its backtracking on the heap:
// std::regex recursed once per character and a long enough answer blew the stack.
// `longest` is the most the pattern can accept (0: no bound), so longer texts fail
// before any matching.
class Rule {
public:
  Rule(const char* text, std::size_t longest) : longest_(longest) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // ECMAScript's meaning: bytes, "\d" is 0-9, "$" only at the very end.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                          PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY |
                              PCRE2_NEVER_UTF | PCRE2_NEVER_UCP,
                          &error, &offset, nullptr);
    if (!code_) throw std::logic_error("a plan pattern could not be built");
  }
  ~Rule() { pcre2_code_free(code_); }
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;

  bool whole(std::string_view text) const {
    if (longest_ != 0 && text.size() > longest_) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               0, data, nullptr);
    pcre2_match_data_free(data);
    // A limit reached is no match: what cannot be checked is not used.
    return rc > 0;
  }

private:
  pcre2_code* code_ = nullptr;
  std::size_t longest_;
};

// Built once, before any other thread exists, and only read afterwards.
const Rule KEY("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$", 44);
const Rule ADDRESS("^10\\.66\\.\\d{1,3}\\.\\d{1,3}/32$", 18);
const Rule IPV4("^\\d{1,3}(\\.\\d{1,3}){3}$", 15);
const Rule ENDPOINT("^[A-Za-z0-9.-]+:\\d{1,5}$", 0);
const Rule FILE_KEY("^[0-9a-f]{64}$", 64);
const Rule EXIT_ID("^[a-z0-9-]{1,16}$", 16);

// The service's own resolver inside the tunnel.
const std::string kStrictDns = "10.66.4.1";

bool matches(const std::string& text, const Rule& pattern) {
  if (text.find_first_of("\n\r") != std::string::npos) return false;
  return pattern.whole(text);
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
