// The Linux choice: wg-quick when WireGuard's tools are there, else NetworkManager.
#include <exception>

#include "storage/private_file.h"
#include "tunnel/linux.h"

namespace qy {

// With WireGuard's tools the wg-quick path is taken, so what it still lacks (resolvconf,
// pkexec) is said before anything is spent. Without them NetworkManager serves; unlike
// macOS's own VPN service it may be absent too, and then the only way forward is the tools.
std::string LinuxTunnel::missing() const {
  if (!toolsInstalled() && builtIn_.nmcliThere()) return {};
  return wgQuick_.missing();
}

std::string LinuxTunnel::missingLink() const {
  if (!toolsInstalled() && builtIn_.nmcliThere()) return {};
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
  // The downloaded profile holds a private key too: it goes even when taking the
  // wg-quick tunnel down fails.
  std::exception_ptr failure;
  try {
    if (toolsInstalled() && wgQuick_.up()) {
      wgQuick_.stop();
    } else {
      shred(wgQuick_.configFile());  // left behind by a tunnel that is gone; it holds the key
    }
  } catch (...) {
    failure = std::current_exception();
  }
  builtIn_.forget();
  if (failure) std::rethrow_exception(failure);
}

void LinuxTunnel::renew(const std::string& config) {
  if (toolsInstalled()) {
    wgQuick_.renew(config);
  } else {
    builtIn_.renew(config);
  }
}

std::optional<Traffic> LinuxTunnel::traffic() const {
  return toolsInstalled() ? wgQuick_.traffic() : std::nullopt;
}

bool LinuxTunnel::wantsPlan() const { return toolsInstalled() ? wgQuick_.wantsPlan() : builtIn_.wantsPlan(); }

}  // namespace qy
