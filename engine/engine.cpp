#include "engine/engine.h"

#include <initializer_list>
#include <utility>
#include <vector>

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

// Leaves a place whose outcome does not matter to the caller.
void leaveQuietly(const std::string& peers, const std::string& grant) {
  try {
    servers::leave(peers, grant);
  } catch (...) {
  }
}

// The values of some keys as they were, to be put back when a change fails half way.
class Saved {
public:
  Saved(const Bead& store, std::initializer_list<const char*> keys) {
    for (const char* key : keys) values_.emplace_back(key, store.get(key));
  }
  ~Saved() {
    for (auto& [key, value] : values_) {
      if (value) keys::wipe(*value);
    }
  }
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;

  void restore(Bead& store) const noexcept {
    try {
      for (const auto& [key, value] : values_) {
        if (value) {
          store.put(key, *value);
        } else {
          store.remove(key);
        }
      }
    } catch (...) {
      // What could not be put back is mended by the next connect (see renewInPlace).
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> values_;
};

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
  markOurs();
}

void Engine::disconnect() {
  tunnel_.stop();
  store_.remove("tunnel");
}

bool Engine::ours() const {
  const std::optional<Traffic> running = tunnel_.traffic();
  // Where interfaces cannot be told apart, a running tunnel is taken as this program's.
  return running ? ours(*running) : tunnel_.up();
}

bool Engine::ours(const Traffic& running) const {
  const std::optional<std::string> mark = store_.get("tunnel");
  // No mark: a tunnel this program started before it marked them, when its configuration
  // is still kept for the stop; a mark names the one interface it brought up.
  return mark ? *mark == std::to_string(running.index) : tunnel_.leftUp();
}

void Engine::disown() { store_.put("tunnel", "none"); }

void Engine::markOurs() {
  if (const std::optional<Traffic> running = tunnel_.traffic()) store_.put("tunnel", std::to_string(running->index));
}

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

std::optional<std::string> Engine::placeUntil() const {
  std::optional<Place> held = storedPlace(store_);
  if (!held) return std::nullopt;
  keys::wipe(held->presharedKey);
  return held->until;
}

bool Engine::renewalDue() const {
  const std::string today = today_();
  std::optional<std::string> key = store_.get("wg-private");
  if (!key) return true;
  keys::wipe(*key);
  if (plan::newKeyDue(store_.get("key-made").value_or(std::string()), today)) return true;
  std::optional<Place> held = storedPlace(store_);
  if (!held) return true;
  keys::wipe(held->presharedKey);
  return plan::lapsed(held->until, today);
}

bool Engine::renew(bool dead) {
  if (!tunnel_.wantsPlan() || !tunnel_.up() || !ours()) return false;
  const std::string today = today_();
  std::optional<Place> held = storedPlace(store_);
  const bool placeGone = !held || plan::lapsed(held->until, today);
  if (!dead && !placeGone) {
    if (held) keys::wipe(held->presharedKey);
    return renewInPlace(today);
  }
  // Every route leads into the tunnel, and nobody answers at its end (a lapsed place is over
  // on the server's side too), so the service is reached only with the tunnel down. The old
  // configuration is kept to put the tunnel back as it was should the connect fail.
  std::string back;
  WipeOnExit backWiped(back);
  if (held) {
    WipeOnExit pskWiped(held->presharedKey);
    std::optional<std::string> key = store_.get("wg-private");
    if (key) {
      WipeOnExit keyWiped(*key);
      back = plan::config(*key, *held, strict());
    }
  }
  tunnel_.stop();
  try {
    if (!placeGone) giveBackPlace();  // the server no longer answers for it
    connect();
  } catch (...) {
    if (!back.empty()) {
      try {
        tunnel_.start(back);
        markOurs();
      } catch (...) {
        // The failure that matters is the connect's.
      }
    }
    throw;
  }
  return true;
}

// The tunnel carries, and the service is reached through it: the new place is joined while
// the old one still holds, the tunnel moves over, and only then is the old place left.
bool Engine::renewInPlace(const std::string& today) {
  std::optional<std::string> stored = store_.get("wg-private");
  const bool keyDue = !stored || plan::newKeyDue(store_.get("key-made").value_or(std::string()), today);
  if (stored) keys::wipe(*stored);
  if (!keyDue) return false;

  const Saved before(store_, {"place", "peers", "wg-private", "key-made"});
  const std::optional<std::string> oldPeers = store_.get("peers");
  std::optional<Place> old = storedPlace(store_);
  if (old) keys::wipe(old->presharedKey);

  std::string key = keys::newPrivateKey();
  WipeOnExit keyWiped(key);
  Joined fresh = joinNew(key);
  WipeOnExit pskWiped(fresh.place.presharedKey);
  try {
    // In this order a write that fails part way leaves a key dated another day beside the
    // new place, or the old key beside it: either way the next connect gives that place
    // back and makes a new key, so a place is never used with a key it was not granted to.
    std::string text = fresh.place.encode();
    WipeOnExit textWiped(text);
    store_.put("place", text);
    store_.put("peers", fresh.peers);
    store_.put("wg-private", key);
    store_.put("key-made", today);
    std::string config = plan::config(key, fresh.place, strict());
    WipeOnExit configWiped(config);
    tunnel_.renew(config);
  } catch (...) {
    before.restore(store_);
    leaveQuietly(fresh.peers, fresh.place.grant);
    throw;
  }
  if (old && oldPeers) leaveQuietly(*oldPeers, old->grant);
  return true;
}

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
  Joined fresh = joinNew(privateKey);
  try {
    std::string stored = fresh.place.encode();
    WipeOnExit storedWiped(stored);
    store_.put("place", stored);
    store_.put("peers", fresh.peers);
  } catch (...) {
    keys::wipe(fresh.place.presharedKey);
    throw;
  }
  return std::move(fresh.place);
}

Engine::Joined Engine::joinNew(const std::string& privateKey) {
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
  return {std::move(fresh), granted.peers};
}

void Engine::giveBackPlace() {
  leaveQuietly(store_);
  store_.remove("place");
}

}  // namespace qy
