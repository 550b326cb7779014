#include "engine/engine.h"

#include <utility>

#include "storage/keys.h"
#include "storage/private_file.h"

namespace qy {
namespace {

const char* const kDamagedKey = "the key on this computer is damaged; walk away and connect again";
const char* const kUnusable = "the tunnel's server answered something we will not use";

// Zeroes a secret text however the scope is left.
class WipeOnExit {
public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { keys::wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
  std::string& text_;
};

// The stored place, when the store holds one in a readable form.
std::optional<Place> storedPlace(const Bead& store) {
  std::optional<std::string> text = store.get("place");
  if (!text) return std::nullopt;
  WipeOnExit wiped(*text);
  return Place::decode(*text);
}

// A leave whose outcome does not matter: the place is dropped here whatever the server says.
void leaveQuietly(const Bead& store) {
  try {
    const std::optional<std::string> peers = store.get("peers");
    std::optional<Place> held = storedPlace(store);
    if (held) {
      WipeOnExit wiped(held->presharedKey);
      if (peers) servers::leave(*peers, held->grant);
    }
  } catch (...) {
  }
}

}  // namespace

Engine::Engine(Bead& store, Tunnel& tunnel, std::string base, Clock today)
    : store_(store), tunnel_(tunnel), base_(std::move(base)), today_(std::move(today)) {
  if (!today_) today_ = plan::todayUtc;
}

void Engine::connect() {
  if (!tunnel_.wantsPlan()) {
    // The system's own tunnel brings its profile; no key, place or service call.
    tunnel_.start(std::string());
    return;
  }
  std::string key = keys();
  WipeOnExit keyWiped(key);
  Place chosen = place(key);
  WipeOnExit pskWiped(chosen.presharedKey);
  std::string text = plan::config(key, chosen, strict());
  WipeOnExit textWiped(text);
  tunnel_.start(text);
}

void Engine::disconnect() { tunnel_.stop(); }

void Engine::walkAway() {
  try {
    tunnel_.forget();
  } catch (...) {
    // Leaving must not depend on the tunnel agreeing.
  }
  leaveQuietly(store_);
  store_.wipe();
}

std::vector<Exit> Engine::exits() const { return servers::exits(base_); }

std::optional<std::string> Engine::chosenExit() const { return store_.get("exit"); }

void Engine::chooseExit(const std::string& id) {
  if (!plan::validExitId(id)) return;
  if (store_.get("exit") == id) return;
  giveBackPlace();
  store_.put("exit", id);
}

bool Engine::strict() const {
  const std::optional<std::string> value = store_.get("strict");
  return value && *value == "1";
}

void Engine::setStrict(bool on) {
  if (on) {
    store_.put("strict", "1");
  } else {
    store_.remove("strict");
  }
}

bool Engine::signIn(const std::string& fileKey) {
  if (!plan::validFileKey(fileKey)) return false;
  store_.put("file-key", fileKey);
  // The next connect asks for a grant with the user's credential.
  store_.remove("place");
  return true;
}

bool Engine::signedIn() const {
  std::string fileKey = store_.get("file-key").value_or(std::string());
  WipeOnExit wiped(fileKey);
  return plan::validFileKey(fileKey);
}

servers::Seen Engine::check() const { return servers::check(base_); }

std::string Engine::keys() {
  const std::string today = today_();
  if (std::optional<std::string> stored = store_.get("wg-private")) {
    if (!plan::newKeyDue(store_.get("key-made").value_or(std::string()), today)) {
      return std::move(*stored);
    }
    keys::wipe(*stored);
  }
  // A stored place belongs to the old key, also when that key is gone: the server would
  // never answer the new one's handshake there.
  giveBackPlace();
  std::string key = keys::newPrivateKey();
  try {
    store_.put("wg-private", key);
    store_.put("key-made", today);
  } catch (...) {
    keys::wipe(key);
    throw;
  }
  return key;
}

Place Engine::place(const std::string& privateKey) {
  const std::string today = today_();
  if (std::optional<Place> held = storedPlace(store_)) {
    if (!plan::lapsed(held->until, today)) return std::move(*held);
    // A lapsed place is over on the server's side too: no leave.
    keys::wipe(held->presharedKey);
  }
  const std::optional<std::string> publicKey = keys::publicKey(privateKey);
  if (!publicKey) throw servers::Refused(kDamagedKey);

  std::string fileKey = store_.get("file-key").value_or(std::string());
  WipeOnExit fileKeyWiped(fileKey);
  const servers::Grant granted =
      servers::grant(base_, *publicKey, fileKey, store_.get("exit").value_or(std::string()));
  Place fresh = servers::join(granted);
  if (!plan::valid(fresh)) {
    keys::wipe(fresh.presharedKey);
    throw servers::Refused(kUnusable);
  }
  try {
    std::string stored = fresh.encode();
    WipeOnExit storedWiped(stored);
    store_.put("place", stored);
    store_.put("peers", granted.peers);
  } catch (...) {
    keys::wipe(fresh.presharedKey);
    throw;
  }
  return fresh;
}

void Engine::giveBackPlace() {
  leaveQuietly(store_);
  store_.remove("place");
}

}  // namespace qy
