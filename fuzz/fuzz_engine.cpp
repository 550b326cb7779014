// The engine and the connection bindings against a service the input plays: grant, join,
// exits, check and leave answer with fuzzed statuses and bodies, over a real store in a
// scratch folder and a recording tunnel. Every call must end in a value or in one of the
// failures the engine names: Refused, NotYet, or the runtime errors of keys and store.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/connection_bindings.h"
#include "app/replies.h"
#include "engine/engine.h"
#include "service/failures.h"
#include "service/http.h"
#include "storage/bead.h"
#include "tests/engine/recording_tunnel.h"

namespace {

using nlohmann::json;
using qy::http::Response;

const std::string kBase = "https://service.example";
const std::string kPeers = "https://peer.example/v1/tunnel/peers";
const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kDay = "2026-03-01";

FuzzedDataProvider* input = nullptr;

std::filesystem::path folder() {
  static const std::filesystem::path path = [] {
    // Memory-backed where possible: every save waits for fsync.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "qy-fuzz-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return path;
}

// A text: a good one for the field, or one the input makes.
std::string text(const std::string& good) {
  if (input->ConsumeBool()) return good;
  return input->ConsumeRandomLengthString(96);
}

// A JSON value where a text is expected: the text, or a value of another type.
json member(const std::string& good) {
  switch (input->ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return nullptr;
    case 1: return input->ConsumeIntegral<std::int32_t>();
    case 2: return json::array({good});
    case 3: return input->ConsumeBool();
    default: break;
  }
  // Invalid UTF-8 cannot be written as JSON: such texts become raw bodies below.
  std::string t = text(good);
  json parsed = json::parse("\"" + t + "\"", nullptr, false);
  return parsed.is_string() ? parsed : json(good);
}

// The answer's body: raw bytes, or an object with the members the caller reads.
std::string body(std::initializer_list<std::pair<const char*, std::string>> members) {
  if (input->ConsumeIntegralInRange<int>(0, 5) == 0) return input->ConsumeRandomLengthString(256);
  json object = json::object();
  for (const auto& [name, good] : members) {
    if (input->ConsumeIntegralInRange<int>(0, 5) != 0) object[name] = member(good);
  }
  return object.dump();
}

int status() {
  static const int kStatuses[] = {200, 200, 200, 0, 404, 503, 500, 401, 403, 204, 302};
  if (input->ConsumeIntegralInRange<int>(0, 15) == 0) return input->ConsumeIntegral<int>();
  return kStatuses[input->ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)];
}

Response exchange(const std::string& method, const std::string& url, const std::string&,
                  const std::string& bearer) {
  // Only the grant request carries the account key.
  if (!bearer.empty() && url != kBase + "/v1/vpn/grant") std::abort();
  Response r;
  r.status = status();
  if (url == kBase + "/v1/vpn/grant") {
    r.body = body({{"grant", "g-1"}, {"until", "2026-03-31"}, {"endpoint", "peer.example:51820"},
                   {"peers", kPeers}, {"error", "no"}});
  } else if (method == "POST") {
    r.body = body({{"address", "10.66.1.2/32"}, {"server_public_key", kKey},
                   {"dns", "192.0.2.53"}, {"kem_ciphertext", kKey}, {"error", "full"}});
  } else if (url == kBase + "/v1/vpn/exits") {
    json list = json::array();
    for (int i = input->ConsumeIntegralInRange<int>(0, 4); i > 0; --i) {
      list.push_back({{"id", member("nl-ams")}, {"name", member("Amsterdam")},
                      {"country", member("NL")}, {"state", member("up")}});
    }
    r.body = input->ConsumeBool() ? json{{"exits", list}}.dump() : body({{"exits", "[]"}});
  } else if (url == kBase + "/v1/vpn/check") {
    r.body = body({{"address", "192.0.2.7"}, {"tunnel", "true"}, {"error", "no"}});
  } else {
    r.body = body({{"error", "gone"}});
  }
  return r;
}

bool documented(const std::string& message) {
  return message == "this computer gave no random numbers" ||
         message == "the quantum-safe key could not be made" ||
         message.rfind("could not write ", 0) == 0 || message.rfind("could not read ", 0) == 0;
}

// A value, or one of the failures the engine names; anything else is a fault.
template <class F>
void endsWell(F&& f) {
  try {
    f();
  } catch (const qy::servers::NotYet& e) {
    if (std::string(e.what()) != "not yet") std::abort();
  } catch (const qy::servers::Refused&) {
  } catch (const std::runtime_error& e) {
    if (!documented(e.what())) std::abort();
  } catch (...) {
    std::abort();
  }
}

// The page's view of a reply: compact JSON of the shapes the bindings give.
void replyIsSound(const qy::ui::Body& body, const std::string& request) {
  const json reply = qy::ui::guarded(body, request);
  const std::string written = qy::ui::compact(reply);
  if (reply.is_boolean() || reply.is_null()) return;
  if (!reply.is_object()) std::abort();
  // qy_state's reply is the one object without "ok".
  const bool state = reply.contains("up") && reply.contains("missing") && !reply.contains("ok");
  if (!state && (!reply.contains("ok") || !reply["ok"].is_boolean())) std::abort();
  if (reply.contains("error")) {
    if (!reply["error"].is_string()) std::abort();
    if (reply["error"].get<std::string>().rfind("[json.exception", 0) == 0) std::abort();
  }
  if (json::parse(written, nullptr, false).is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  input = &provider;
  qy::http::useExchange(&exchange);

  const std::filesystem::path file = folder() / "bead";
  std::filesystem::remove(file);
  qy::Bead store(file);
  qy::Bead companion(folder() / "companion");
  qy::testing::RecordingTunnel tunnel;
  tunnel.plan = provider.ConsumeIntegralInRange<int>(0, 7) != 0;
  if (provider.ConsumeIntegralInRange<int>(0, 7) == 0) {
    tunnel.onStart = [](const std::string&) { throw qy::servers::Refused("User canceled"); };
  }
  qy::Engine engine(store, tunnel, kBase, [] { return kDay; });

  // What an earlier run may have left: good values, damaged ones, or none.
  const std::pair<const char*, std::string> kept[] = {
      {"wg-private", "cXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXE="},
      {"key-made", kDay},
      {"place", "10.66.1.2/32\n" + kKey + "\n192.0.2.53\npeer.example:51820\ng-0\n2026-03-31\n"},
      {"peers", kPeers},
      {"file-key", std::string(64, 'a')},
      {"exit", "nl-ams"},
      {"strict", "1"},
  };
  endsWell([&] {
    for (const auto& [key, good] : kept) {
      if (provider.ConsumeBool()) store.put(key, text(good));
    }
  });

  qy::ui::Connection connection{engine, tunnel, companion, [](const std::string&) {},
                                "https://quillory.example/"};
  const std::vector<qy::ui::NamedBody> bindings = qy::ui::connectionBindings(connection);

  for (int step = 0; step < 8 && provider.remaining_bytes() > 0; ++step) {
    switch (provider.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: endsWell([&] { engine.connect(); }); break;
      case 1: endsWell([&] { (void)engine.exits(); }); break;
      case 2: endsWell([&] { (void)engine.check(); }); break;
      case 3: engine.walkAway(); break;  // raises nothing
      case 4: endsWell([&] { engine.chooseExit(text("de-fra")); }); break;
      case 5: endsWell([&] { (void)engine.signIn(text(std::string(64, 'b'))); }); break;
      case 6: endsWell([&] { engine.disconnect(); }); break;
      default: {
        const auto& binding =
            bindings[provider.ConsumeIntegralInRange<std::size_t>(0, bindings.size() - 1)];
        const std::string request = provider.ConsumeBool()
                                        ? provider.ConsumeRandomLengthString(128)
                                        : json::array({member("x")}).dump();
        endsWell([&] { (void)binding.body(request); });
        replyIsSound(binding.body, request);
        break;
      }
    }
  }
  qy::http::useExchange(nullptr);
  input = nullptr;
  return 0;
}
