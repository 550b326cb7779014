// The Linux wg-quick path: the distribution's tools, run as root or through pkexec.
#include <string>

#include "service/failures.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/linux.h"
#include "tunnel/parse.h"

namespace qy {

std::string WgQuickLinuxTunnel::toolsBin() const {
  // wg-quick needs wg; the kernel module or wireguard-go runs the interface.
  for (const std::string& folder : folders_) {
    if (runner_.executable(folder + "/wg-quick") && runner_.executable(folder + "/wg")) return folder;
  }
  return {};
}

std::filesystem::path WgQuickLinuxTunnel::configFile() const { return Bead::dataDir() / "quillory.conf"; }

std::string WgQuickLinuxTunnel::missing() const {
  if (!toolsBin().empty()) return {};
  return "The tunnel runs on WireGuard's own tools, which are not on this computer yet. "
         "Run: sudo apt install wireguard-tools. Then click the bead again.";
}

std::string WgQuickLinuxTunnel::missingLink() const {
  if (!toolsBin().empty()) return {};
  return QY_PACKAGE_SITE;
}

bool WgQuickLinuxTunnel::up() const {
  return interfaceCarries1066(runner_.run({"/sbin/ip", "-4", "-o", "addr", "show"}).output, "quillory");
}

void WgQuickLinuxTunnel::start(const std::string& config) {
  const std::filesystem::path file = configFile();
  writePrivateFile(file, config);
  const std::string f = sq(file.string());
  const Outcome outcome =
      asAdminLinux(runner_, "PATH=" + sq(toolsBin()) + ":/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down " + f +
                                " >/dev/null 2>&1; wg-quick up " + f + " 2>&1");
  if (outcome.code == 0) return;
  shred(file);
  if (outcome.output.find("User canceled") != std::string::npos) {
    throw servers::Refused("the password was not given");
  }
  throw servers::Refused(firstLine(outcome.output));
}

void WgQuickLinuxTunnel::stop() {
  const std::string bin = toolsBin();
  if (bin.empty()) return;
  const std::filesystem::path file = configFile();
  std::error_code error;
  if (!std::filesystem::exists(file, error)) writePrivateFile(file, "[Interface]\n");
  asAdminLinux(runner_,
               "PATH=" + sq(bin) + ":/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down " + sq(file.string()) + " 2>&1");
  shred(file);
}

void WgQuickLinuxTunnel::forget() { stop(); }

}  // namespace qy
