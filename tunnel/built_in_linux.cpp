// The Linux built-in path: NetworkManager's connection "Quillory".
#include <chrono>

#include "service/failures.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/linux.h"
#include "tunnel/parse.h"

namespace qy {
namespace {

constexpr const char* kNmcli = "/usr/bin/nmcli";
constexpr const char* kConnection = "Quillory";

}  // namespace

BuiltInLinuxTunnel::BuiltInLinuxTunnel(Runner& runner) : BuiltInLinuxTunnel(runner, serviceFetch(), QY_API_BASE) {}

BuiltInLinuxTunnel::BuiltInLinuxTunnel(Runner& runner, Fetch fetch, std::string apiBase)
    : runner_(runner), fetch_(std::move(fetch)), apiBase_(std::move(apiBase)) {}

// NetworkManager names an imported WireGuard connection after its file: Quillory.conf
// becomes "Quillory".
std::filesystem::path BuiltInLinuxTunnel::profileFile() const { return Bead::dataDir() / "Quillory.conf"; }

bool BuiltInLinuxTunnel::nmcliThere() const { return runner_.executable(kNmcli); }

bool BuiltInLinuxTunnel::connected() const {
  // Asked on every refresh: without NetworkManager there is nothing to start a process for.
  if (!nmcliThere()) return false;
  return nmActivated(runner_.run({kNmcli, "-t", "-f", "GENERAL.STATE", "connection", "show", kConnection}).output);
}

bool BuiltInLinuxTunnel::profileInstalled() const {
  return nmListed(runner_.run({kNmcli, "-t", "-f", "NAME", "connection", "show"}).output, kConnection);
}

bool BuiltInLinuxTunnel::up() const { return connected(); }

void BuiltInLinuxTunnel::start(const std::string&) {
  if (profileInstalled()) {
    // --wait 0: hand the request over and watch for the result ourselves.
    runner_.run({kNmcli, "--wait", "0", "connection", "up", kConnection});
    for (int round = 0; round < 75 && !connected(); ++round) runner_.sleep(std::chrono::milliseconds(200));
    if (connected()) return;
    runner_.run({kNmcli, "connection", "down", kConnection});
    throw servers::Refused("NetworkManager could not reach the tunnel's server from this network");
  }
  http::Response response = fetch_(apiBase_ + "/download/linux-vpn");
  if (response.status != 200 || response.body.empty()) throw servers::NotYet("not yet");
  const std::filesystem::path file = profileFile();
  try {
    writePrivateFile(file, response.body);
  } catch (...) {
    keys::wipe(response.body);
    throw;
  }
  keys::wipe(response.body);  // the profile carries the tunnel's private key
  // Importing changes the system's network settings: the user's own step, offered in words.
  throw servers::Refused(
      "one step is left. Install the Quillory tunnel in NetworkManager by running nmcli connection import "
      "type wireguard file " +
      sq(file.string()) + " in a terminal. Then click the bead again.");
}

void BuiltInLinuxTunnel::stop() {
  if (profileInstalled()) runner_.run({kNmcli, "connection", "down", kConnection});
}

void BuiltInLinuxTunnel::forget() {
  stop();
  shred(profileFile());
}

}  // namespace qy
