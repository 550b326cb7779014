// The page's calls for the tunnel and the account: each body turns the request text
// (the JSON array of the page's arguments) into its JSON reply.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/replies.h"
#include "engine/engine.h"
#include "engine/keeper.h"
#include "storage/bead.h"
#include "tunnel/tunnel.h"

namespace qy::ui {

// Hands a web address to the user's browser and waits for the opener to end.
using Opener = std::function<void(const std::string& address)>;

// Runs the program with the address as its one argument and waits for it alone; the
// outcome is ignored.
void openWith(const std::string& program, const std::string& address);

// The system's opener through openWith.
void openWithSystem(const std::string& address);

// The service's web site address, fixed at build time, with its final "/".
const std::string& siteUrl();

// What the bodies work on. The references are the long-lived objects of start-up; in
// the program, tunnel is qy::systemTunnel(), the one the engine holds too.
struct Connection {
  Engine& engine;
  Tunnel& tunnel;
  Bead& companion;
  Opener open = openWithSystem;
  std::string site = siteUrl();
  // The window's keeper of the running tunnel; none in a command run without a window.
  Keeper* keeper = nullptr;
  // The keeper runs without a window (closed, or never opened since login).
  bool background = false;
};

// Threaded bodies: run under the binding lock, failures mapped by guarded().
nlohmann::json state(const Connection& c, const std::string& request);
nlohmann::json connect(const Connection& c, const std::string& request);
nlohmann::json disconnect(const Connection& c, const std::string& request);
nlohmann::json walkAway(const Connection& c, const std::string& request);
nlohmann::json exits(const Connection& c, const std::string& request);
nlohmann::json choose(const Connection& c, const std::string& request);
nlohmann::json strict(const Connection& c, const std::string& request);
nlohmann::json check(const Connection& c, const std::string& request);
nlohmann::json signIn(const Connection& c, const std::string& request);
nlohmann::json renew(const Connection& c, const std::string& request);

// qy_open: synchronous, on the event-loop thread, without the lock. Always null; never raises.
nlohmann::json openAddress(const Connection& c, const std::string& request);

struct NamedBody {
  std::string name;
  Body body;
};

// The ten threaded bindings, qy_state to qy_renew, in registration order.
// Each body holds a copy of c (its references included).
std::vector<NamedBody> connectionBindings(const Connection& c);

// qy_open, registered on its own after the reminder ticker starts.
NamedBody openBinding(const Connection& c);

}  // namespace qy::ui
