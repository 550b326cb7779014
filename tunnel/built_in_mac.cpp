// The macOS built-in path: the system's VPN service "Quillory" from the service's profile.
#include <chrono>

#include "service/failures.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/mac.h"
#include "tunnel/parse.h"

namespace qy {
namespace {

constexpr const char* kScutil = "/usr/sbin/scutil";
constexpr const char* kService = "Quillory";

}  // namespace

BuiltInMacTunnel::BuiltInMacTunnel(Runner& runner) : BuiltInMacTunnel(runner, serviceFetch(), QY_API_BASE) {}

BuiltInMacTunnel::BuiltInMacTunnel(Runner& runner, Fetch fetch, std::string apiBase)
    : runner_(runner), fetch_(std::move(fetch)), apiBase_(std::move(apiBase)) {}

// Runs scutil anew on each call, so the answer is the system's current state and nothing is
// cached.
bool BuiltInMacTunnel::connected() const {
  return scutilConnected(runner_.run({kScutil, "--nc", "status", kService}).output);
}

bool BuiltInMacTunnel::profileInstalled() const {
  return scutilListed(runner_.run({kScutil, "--nc", "list"}).output, kService);
}

bool BuiltInMacTunnel::up() const { return connected(); }

// Returns normally only once the service is connected; every other outcome is an exception,
// including a successful download, which still leaves the user a step. The argument is ignored.
void BuiltInMacTunnel::start(const std::string&) {
  if (profileInstalled()) {
    runner_.run({kScutil, "--nc", "start", kService});
    // Up to 75 pauses of 200 ms, so about 15 seconds plus the time the status calls take.
    for (int round = 0; round < 75 && !connected(); ++round) runner_.sleep(std::chrono::milliseconds(200));
    if (connected()) return;
    // Withdraws the request, so the service is not left trying after the failure is reported.
    runner_.run({kScutil, "--nc", "stop", kService});
    throw servers::Refused("macOS could not reach the tunnel's server from this network");
  }
  http::Response response = fetch_(apiBase_ + "/download/mac-vpn");
  // Thrown before anything is written, so an earlier download stays as it was.
  if (response.status != 200 || response.body.empty()) throw servers::NotYet("not yet");
  const std::filesystem::path file = Bead::dataDir() / "Quillory Tunnel.mobileconfig";
  try {
    writePrivateFile(file, response.body);
  } catch (...) {
    // The body is wiped on this path too, or a failed write would leave the keys in memory.
    keys::wipe(response.body);
    throw;
  }
  keys::wipe(response.body);  // the profile carries the tunnel's keys
  // Hands the profile to macOS first, then opens the place where the user installs it.
  runner_.run({"/usr/bin/open", file.string()});
  runner_.run({"/usr/bin/open", QY_PROFILES_LINK});
  throw servers::Refused(
      "one step is left. In System Settings, under Privacy & Security, Profiles, install Quillory Tunnel. "
      "Then click the bead again.");
}

void BuiltInMacTunnel::stop() {
  if (profileInstalled()) runner_.run({kScutil, "--nc", "stop", kService});
}

void BuiltInMacTunnel::forget() {
  stop();
  // Same name as in start(). This removes the downloaded copy only; a profile already installed
  // stays in the system.
  shred(Bead::dataDir() / "Quillory Tunnel.mobileconfig");
}

}  // namespace qy
