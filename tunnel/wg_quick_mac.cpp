// The macOS wg-quick path: Homebrew's tools run through the administrator dialog.
#include <string>

#include "service/failures.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/mac.h"
#include "tunnel/parse.h"

namespace qy {

// Both tools must sit in one folder, and the first match wins: with full sets in both places,
// /opt/homebrew/bin is used. An empty result means no usable set.
std::string WgQuickTunnel::brewBin() const {
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    const std::string bin = folder;
    if (runner_.executable(bin + "/wg-quick") && runner_.executable(bin + "/wireguard-go")) return bin;
  }
  return {};
}

std::filesystem::path WgQuickTunnel::configFile() const { return Bead::dataDir() / "quillory.conf"; }

// Looks on disk at each call, so tools installed while the program runs count at once.
std::string WgQuickTunnel::missing() const {
  if (!brewBin().empty()) return {};
  return "The tunnel runs on WireGuard's own tools, which are not on this Mac yet. Install Homebrew, "
         "then run: brew install wireguard-tools. Then click the bead again.";
}

std::string WgQuickTunnel::missingLink() const {
  if (!brewBin().empty()) return {};
  return QY_PACKAGE_SITE;
}

// Judged from the live interface list, not from the configuration file, so a file left behind does
// not count as a running tunnel.
bool WgQuickTunnel::up() const { return utunCarries1066(runner_.run({"/sbin/ifconfig"}).output); }

void WgQuickTunnel::start(const std::string& config) {
  const std::filesystem::path file = configFile();
  writePrivateFile(file, config);
  const std::string f = sq(file.string());
  // Whatever tunnel of this name is still up goes first; only `up` speaks.
  const Outcome outcome = asAdmin(runner_, "PATH=" + sq(brewBin()) + ":/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down " +
                                               f + " >/dev/null 2>&1; wg-quick up " + f + " 2>&1");
  // The code is that of `wg-quick up`, the last command, so a failed down before it does not
  // matter. On success the file stays, for stop() to hand to wg-quick.
  if (outcome.code == 0) return;
  shred(file);
  // Checked first, since a cancelled dialog means wg-quick never ran and left no error to read.
  if (outcome.output.find("User canceled") != std::string::npos) {
    throw servers::Refused("the password was not given");
  }
  throw servers::Refused(wgQuickError(outcome.output));
}

void WgQuickTunnel::stop() {
  const std::string bin = brewBin();
  if (bin.empty()) return;
  const std::filesystem::path file = configFile();
  std::error_code error;
  // wg-quick takes the interface's name from a file; a bare header is enough for down.
  if (!std::filesystem::exists(file, error)) writePrivateFile(file, "[Interface]\n");
  asAdmin(runner_, "PATH=" + sq(bin) + ":/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down " + sq(file.string()) + " 2>&1");
  // Only after down has returned, as wg-quick reads the file.
  shred(file);
}

// stop() already shreds the configuration.
void WgQuickTunnel::forget() { stop(); }

}  // namespace qy
