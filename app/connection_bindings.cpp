#include "app/connection_bindings.h"

#include <string_view>

#include "storage/private_file.h"
#include "tunnel/process.h"

#ifndef QY_SITE_URL
#error "QY_SITE_URL must name the service's web site"
#endif

namespace qy::ui {
namespace {

using nlohmann::json;

// Strict blocking is on only for a first argument that is the JSON value true.
bool firstArgIsTrue(const std::string& request) {
  const json args = json::parse(request, nullptr, false);
  return args.is_array() && !args.empty() && args.front().is_boolean() && args.front().get<bool>();
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first argument when it is a file key, else empty: what validFileKey(firstArg(request))
// would pass, read without the JSON reader, whose buffers would keep copies of the key in
// freed memory. Only the rest of the request, with the key's text left out, is parsed.
std::string fileKeyArg(const std::string& request) {
  std::size_t i = 0;
  while (i < request.size() && jsonSpace(request[i])) ++i;
  if (i >= request.size() || request[i] != '[') return {};
  ++i;
  while (i < request.size() && jsonSpace(request[i])) ++i;
  if (i >= request.size() || request[i] != '"') return {};
  const std::size_t open = i++;
  constexpr std::size_t kLength = 64;
  std::string key;
  key.reserve(kLength);  // never grows: no copy is left behind by a reallocation
  const auto refuse = [&key] {
    keys::wipe(key);
    return std::string();
  };
  for (;; ++i) {
    if (i >= request.size()) return refuse();
    char c = request[i];
    if (c == '"') break;
    if (c == '\\') {
      // Only \u escapes can stand for a digit or letter of a key.
      if (i + 5 >= request.size() || request[i + 1] != 'u') return refuse();
      int code = 0;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int v = hexValue(request[k]);
        if (v < 0) return refuse();
        code = code * 16 + v;
      }
      if (code >= 0x80) return refuse();
      c = static_cast<char>(code);
      i += 5;
    }
    if (hexValue(c) < 0 || (c >= 'A' && c <= 'F') || key.size() == kLength) return refuse();
    key.push_back(c);
  }
  // The request must still be a JSON array: checked with an empty text in the key's place.
  const std::string rest = request.substr(0, open) + "\"\"" + request.substr(i + 1);
  if (key.size() != kLength || !json::accept(rest)) return refuse();
  return key;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

void openWith(const std::string& program, const std::string& address) {
  // The output goes nowhere, so a browser the opener starts holds no end of run's pipe and
  // run returns when the opener itself ends. The address is only ever "$1", never script.
  (void)qy::run(
      {"/bin/sh", "-c", "exec \"$0\" \"$1\" </dev/null >/dev/null 2>&1", program, address});
}

void openWithSystem(const std::string& address) {
  // The Linux stand-in for macOS's /usr/bin/open.
  openWith("/usr/bin/xdg-open", address);
}

const std::string& siteUrl() {
  static const std::string site = QY_SITE_URL;
  return site;
}

json state(const Connection& c, const std::string&) {
  const std::string missing = c.tunnel.missing();
  const std::string missingLink = c.tunnel.missingLink();
  // With a piece missing the tunnel cannot be up; do not ask it.
  const bool up = missing.empty() && c.tunnel.up();
  const bool strictOn = c.engine.strict();
  const bool signedIn = c.engine.signedIn();
  const bool blocksOutside = c.tunnel.blocksOutside();
  const bool builtIn = !c.tunnel.wantsPlan();
  // How current the running tunnel is: its place's last day, whether it is due a renewal
  // (stale), whether it carries nothing (dead), and whether this process renews it.
  const bool ours = up && c.engine.ours();
  const bool stale = ours && !builtIn && c.engine.renewalDue();
  const std::string until = builtIn ? std::string() : c.engine.placeUntil().value_or(std::string());
  return {{"background", c.background},
          {"blocksOutside", blocksOutside},
          {"builtIn", builtIn},
          {"chosen", c.engine.chosenExit().value_or(std::string())},
          {"dead", ours && c.keeper != nullptr && c.keeper->dead()},
          {"missing", missing},
          {"missingLink", missingLink},
          {"ours", ours},
          {"renewError", c.keeper != nullptr ? c.keeper->trouble() : std::string()},
          {"renews", c.keeper != nullptr},
          {"signedIn", signedIn},
          {"stale", stale},
          {"strict", strictOn},
          {"until", until},
          {"up", up}};
}

json connect(const Connection& c, const std::string&) {
  const std::string missing = c.tunnel.missing();
  if (!missing.empty()) return {{"ok", false}, {"error", missing}};
  c.engine.connect();
  return {{"ok", true}, {"up", c.tunnel.up()}};
}

json renew(const Connection& c, const std::string&) {
  const std::string missing = c.tunnel.missing();
  if (!missing.empty()) return {{"ok", false}, {"error", missing}};
  const bool renewed = c.keeper != nullptr ? c.keeper->renewNow() : c.engine.renew();
  return {{"ok", true}, {"renewed", renewed}, {"up", c.tunnel.up()}};
}

json disconnect(const Connection& c, const std::string&) {
  c.engine.disconnect();
  return {{"ok", true}, {"up", c.tunnel.up()}};
}

json walkAway(const Connection& c, const std::string&) {
  c.engine.walkAway();
  c.companion.wipe();
  return {{"ok", true}};
}

json exits(const Connection& c, const std::string&) {
  json list = json::array();
  for (const Exit& exit : c.engine.exits()) {
    list.push_back({{"id", exit.id}, {"name", exit.name}, {"up", exit.up}});
  }
  return {{"ok", true},
          {"exits", std::move(list)},
          {"chosen", c.engine.chosenExit().value_or(std::string())}};
}

json choose(const Connection& c, const std::string& request) {
  c.engine.chooseExit(firstArg(request));
  return {{"ok", true}};
}

json strict(const Connection& c, const std::string& request) {
  c.engine.setStrict(firstArgIsTrue(request));
  return {{"ok", true}};
}

json check(const Connection& c, const std::string&) {
  const servers::Seen seen = c.engine.check();
  return {{"ok", true}, {"address", seen.address}, {"tunnel", seen.tunnel}};
}

json signIn(const Connection& c, const std::string& request) {
  std::string key = fileKeyArg(request);
  const bool taken = c.engine.signIn(key);
  qy::keys::wipe(key);
  return taken;
}

json openAddress(const Connection& c, const std::string& request) {
  try {
    const std::string address = firstArg(request);
    if (address.empty()) return nullptr;
    // Only the service's own site, or the page the tunnel itself names for a missing piece.
    if (startsWith(address, c.site) || address == c.tunnel.missingLink()) c.open(address);
  } catch (...) {
    // Runs on the event-loop thread: a failing opener must not end the program.
  }
  return nullptr;
}

std::vector<NamedBody> connectionBindings(const Connection& c) {
  using Fn = json (*)(const Connection&, const std::string&);
  const std::pair<const char*, Fn> table[] = {
      {"qy_state", state},        {"qy_connect", connect}, {"qy_disconnect", disconnect},
      {"qy_walk_away", walkAway}, {"qy_exits", exits},     {"qy_choose", choose},
      {"qy_strict", strict},      {"qy_check", check},     {"qy_sign_in", signIn},
      {"qy_renew", renew},
  };
  std::vector<NamedBody> bodies;
  for (const auto& [name, fn] : table) {
    bodies.push_back(
        {name, [c, call = fn](const std::string& request) { return call(c, request); }});
  }
  return bodies;
}

NamedBody openBinding(const Connection& c) {
  return {"qy_open", [c](const std::string& request) { return openAddress(c, request); }};
}

}  // namespace qy::ui
