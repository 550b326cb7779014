// The Linux wg-quick path: the distribution's tools, run as root, through the project's
// own helper, or through pkexec.
#include <algorithm>
#include <string>

#include "service/failures.h"
#include "storage/bead.h"
#include "storage/private_file.h"
#include "tunnel/helper.h"
#include "tunnel/linux.h"
#include "tunnel/parse.h"
#include "tunnel/switch.h"

namespace qy {
namespace {

namespace fs = std::filesystem;

const char* const kNoAgent = "no password dialog could be shown, as no polkit authentication agent runs on this desktop";

std::string joined(const std::vector<std::string>& words, const std::string& between) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : between) + word;
  return text;
}

std::string refusal(const Outcome& outcome) {
  if (outcome.output.find("User canceled") != std::string::npos) return "the password was not given";
  if (noAuthenticationAgent(outcome)) return kNoAgent;
  return wgQuickError(outcome.output);
}

}  // namespace

std::string WgQuickLinuxTunnel::installedHelper() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : helperFor(self);
}

std::string WgQuickLinuxTunnel::helperFor(const fs::path& program) {
  const fs::path prefix = QY_INSTALL_PREFIX;
  // The window's program in bin, the keeper beside the helper.
  const fs::path folder = program.parent_path();
  if (folder != prefix / "bin" && folder != prefix / "lib/quillory") return {};
  return (prefix / helper::kRelativePath).string();
}

std::string WgQuickLinuxTunnel::toolsBin() const {
  // wg-quick needs wg; the kernel module or wireguard-go runs the interface.
  for (const std::string& folder : folders_) {
    if (runner_.executable(folder + "/wg-quick") && runner_.executable(folder + "/wg")) return folder;
  }
  return {};
}

std::filesystem::path WgQuickLinuxTunnel::configFile() const { return Bead::dataDir() / "quillory.conf"; }

bool WgQuickLinuxTunnel::leftUp() const {
  std::error_code error;
  return fs::exists(Bead::dataPath() / "quillory.conf", error);
}

std::vector<std::string> WgQuickLinuxTunnel::missingPackages() const {
  std::vector<std::string> packages;
  if (toolsBin().empty()) packages.push_back("wireguard-tools");
  // wg-quick runs resolvconf, from its own fixed search path, for the DNS line every
  // plan has; Debian installs none by default.
  bool resolver = false;
  for (const std::string& folder : systemFolders()) resolver = resolver || runner_.executable(folder + "/resolvconf");
  if (!resolver) packages.push_back("openresolv");
  if (!runner_.root() && !runner_.executable(kPkexec)) packages.push_back("pkexec");
  return packages;
}

std::string WgQuickLinuxTunnel::missing() const {
  const std::vector<std::string> packages = missingPackages();
  if (packages.empty()) return {};
  const std::string install = "Run: sudo apt install " + joined(packages, " ") + ". Then click the bead again.";
  if (packages.front() == "wireguard-tools") {
    return "The tunnel runs on WireGuard's own tools, which are not on this computer yet. " + install;
  }
  std::vector<std::string> needs;
  for (const std::string& package : packages) {
    needs.push_back(package == "openresolv" ? "resolvconf to set its DNS" : "pkexec to ask for your password");
  }
  return "WireGuard's tools are here, but the tunnel also needs " + joined(needs, " and ") + ". " + install;
}

std::string WgQuickLinuxTunnel::missingLink() const {
  const std::vector<std::string> packages = missingPackages();
  if (packages.empty()) return {};
  // The site's setting is wireguard-tools' page; the first package to install has its own
  // page beside it.
  std::string site = QY_PACKAGE_SITE;
  const std::string tools = "/wireguard-tools";
  if (site.ends_with(tools)) site.replace(site.size() - tools.size() + 1, std::string::npos, packages.front());
  return site;
}

bool WgQuickLinuxTunnel::up() const {
  const std::vector<InterfaceAddress> addresses = runner_.ipv4Addresses();
  return std::any_of(addresses.begin(), addresses.end(), [](const InterfaceAddress& entry) {
    return entry.interface == "quillory" && entry.address.rfind("10.66.", 0) == 0;
  });
}

bool WgQuickLinuxTunnel::helperServes(const fs::path& file) const {
  // The helper finds the file from the account's home folder alone (pkexec keeps none of
  // our environment), so it serves only when the data folder is that one.
  if (runner_.root() || helper_.empty()) return false;
  const std::string home = runner_.accountHome();
  const bool reaches = !home.empty() && home.front() == '/' &&
                       file.lexically_normal() == (helper::dataDir(home) / "quillory.conf").lexically_normal();
  return reaches && runner_.executable(helper_);
}

Outcome WgQuickLinuxTunnel::asAdmin(const std::string& verb, const std::string& commandLine,
                                    const fs::path& file) const {
  if (runner_.root()) return runner_.run({"/bin/sh", "-c", commandLine});
  if (helperServes(file)) return pkexec(runner_, {helper_, verb});
  return pkexec(runner_, {"/bin/sh", "-c", commandLine});
}

void WgQuickLinuxTunnel::start(const std::string& config) {
  // Tools gone since the page last asked: an empty tools folder would put the current
  // folder on wg-quick's search path, so nothing runs.
  const std::string lacking = missing();
  if (!lacking.empty()) throw servers::Refused(lacking);
  const std::string bin = toolsBin();
  const fs::path file = configFile();
  writePrivateFile(file, config);
  const std::string f = sq(file.string());
  // Whatever tunnel of this name is still up goes first; when there is none, wg-quick
  // down would only spend a process tree finding that out.
  const std::string down = runner_.interfaceExists("quillory") ? "wg-quick down " + f + " >/dev/null 2>&1; " : "";
  const Outcome outcome =
      asAdmin("up", "PATH=" + sq(bin) + ":/usr/bin:/bin:/usr/sbin:/sbin; " + down + "wg-quick up " + f + " 2>&1", file);
  if (outcome.code == 0) return;
  shred(file);
  throw servers::Refused(refusal(outcome));
}

void WgQuickLinuxTunnel::renew(const std::string& config) {
  const std::string lacking = missing();
  if (!lacking.empty()) throw servers::Refused(lacking);
  if (!runner_.interfaceExists("quillory")) throw servers::Refused("the tunnel is not up");
  const std::string bin = toolsBin();
  const fs::path file = configFile();
  // On failure the running tunnel is as it was; the file only names it for the next down.
  writePrivateFile(file, config);
  // The script is fixed and takes the file as its one argument: nothing of the
  // configuration becomes part of a command line.
  const std::string script = "PATH=" + sq(bin) + ":/usr/bin:/bin:/usr/sbin:/sbin; export PATH\n" + kSwitchScript;
  Outcome outcome;
  if (runner_.root()) {
    outcome = runner_.run({"/bin/sh", "-c", script, "sh", file.string()});
  } else if (helperServes(file)) {
    outcome = pkexec(runner_, {helper_, "switch"});
  } else {
    outcome = pkexec(runner_, {"/bin/sh", "-c", script, "sh", file.string()});
  }
  if (outcome.code != 0) throw servers::Refused(refusal(outcome));
}

void WgQuickLinuxTunnel::stop() {
  const std::string bin = toolsBin();
  if (bin.empty()) return;
  const fs::path file = configFile();
  std::error_code error;
  if (!fs::exists(file, error)) writePrivateFile(file, "[Interface]\n");
  // wg-quick down clears the DNS only when the file lists it, and nothing once the
  // interface is gone: the script after it clears what is left.
  asAdmin("down",
          "PATH=" + sq(bin) + ":/usr/bin:/bin:/usr/sbin:/sbin; wg-quick down " + sq(file.string()) + " 2>&1\n" +
              kClearScript,
          file);
  shred(file);
}

void WgQuickLinuxTunnel::forget() { stop(); }

}  // namespace qy
