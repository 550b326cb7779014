// The Linux choice: wg-quick when WireGuard's tools are there, else NetworkManager.
#include "storage/private_file.h"
#include "tunnel/linux.h"

namespace qy {

// Unlike macOS's own VPN service, NetworkManager may be absent too; then the only way
// forward is WireGuard's tools.
std::string LinuxTunnel::missing() const {
  if (toolsInstalled() || builtIn_.nmcliThere()) return {};
  return wgQuick_.missing();
}

std::string LinuxTunnel::missingLink() const {
  if (toolsInstalled() || builtIn_.nmcliThere()) return {};
  return wgQuick_.missingLink();
}

bool LinuxTunnel::up() const {
  if (builtIn_.connected()) return true;
  return toolsInstalled() && wgQuick_.up();
}

void LinuxTunnel::start(const std::string& config) {
  if (toolsInstalled()) {
    wgQuick_.start(config);
  } else {
    builtIn_.start(config);
  }
}

void LinuxTunnel::stop() {
  if (builtIn_.connected()) {
    builtIn_.stop();
  } else if (toolsInstalled() && wgQuick_.up()) {
    wgQuick_.stop();
  }
}

void LinuxTunnel::forget() {
  if (toolsInstalled() && wgQuick_.up()) {
    wgQuick_.stop();
  } else {
    shred(wgQuick_.configFile());  // left behind by a tunnel that is gone; it holds the key
  }
  builtIn_.forget();
}

bool LinuxTunnel::wantsPlan() const { return toolsInstalled() ? wgQuick_.wantsPlan() : builtIn_.wantsPlan(); }

}  // namespace qy
