// The macOS choice: wg-quick when Homebrew's tools are there, else the built-in service.
#include "storage/private_file.h"
#include "tunnel/mac.h"

namespace qy {

bool MacTunnel::up() const {
  if (builtIn_.connected()) return true;
  return toolsInstalled() && wgQuick_.up();
}

void MacTunnel::start(const std::string& config) {
  if (toolsInstalled()) {
    wgQuick_.start(config);
  } else {
    builtIn_.start(config);
  }
}

void MacTunnel::stop() {
  if (builtIn_.connected()) {
    builtIn_.stop();
  } else if (toolsInstalled() && wgQuick_.up()) {
    wgQuick_.stop();
  }
}

void MacTunnel::forget() {
  if (toolsInstalled() && wgQuick_.up()) {
    wgQuick_.stop();
  } else {
    // A configuration left behind by a tunnel that is gone (a restart while up) still
    // holds the private key.
    shred(wgQuick_.configFile());
  }
  builtIn_.forget();
}

bool MacTunnel::wantsPlan() const { return toolsInstalled() ? wgQuick_.wantsPlan() : builtIn_.wantsPlan(); }

}  // namespace qy
