// The Linux tunnels: wg-quick from the distribution, NetworkManager, and the choice.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tunnel/fetch.h"
#include "tunnel/process.h"
#include "tunnel/tunnel.h"

namespace qy {

class WgQuickLinuxTunnel : public Tunnel {
public:
  // Folders searched, in order, for executable wg-quick and wg.
  static std::vector<std::string> defaultFolders() { return {"/usr/bin", "/usr/local/bin"}; }
  // Folders of wg-quick's own search path, where it finds resolvconf.
  static std::vector<std::string> systemFolders() { return {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}; }
  // The administrator helper when this program runs installed (from the install
  // prefix's bin folder, or its lib/quillory as the keeper does), else empty: a build
  // folder has no polkit action of its own.
  static std::string installedHelper();
  // The same for the program at that path.
  static std::string helperFor(const std::filesystem::path& program);

  explicit WgQuickLinuxTunnel(Runner& runner = processRunner(), std::vector<std::string> folders = defaultFolders(),
                              std::string helper = installedHelper())
      : runner_(runner), folders_(std::move(folders)), helper_(std::move(helper)) {}

  std::string missing() const override;
  std::string missingLink() const override;
  bool up() const override;
  void start(const std::string& config) override;
  void stop() override;
  void forget() override;
  bool blocksOutside() const override { return false; }
  // In place: the running interface takes the new key, peer, address and DNS.
  void renew(const std::string& config) override;
  std::optional<Traffic> traffic() const override { return runner_.counters("quillory"); }
  // Its configuration is kept from a start until the stop.
  bool leftUp() const override;

private:
  friend class LinuxTunnel;
  std::string toolsBin() const;
  std::filesystem::path configFile() const;
  // The Debian packages that would supply what is not here, in install order.
  std::vector<std::string> missingPackages() const;
  // Runs wg-quick's verb as root: as root directly, else the helper through pkexec when
  // it can reach the configuration, else a shell command line through pkexec.
  Outcome asAdmin(const std::string& verb, const std::string& commandLine, const std::filesystem::path& file) const;
  // Whether the helper serves for this configuration file (installed, not root, the account's
  // own data folder).
  bool helperServes(const std::filesystem::path& file) const;

  Runner& runner_;
  std::vector<std::string> folders_;
  std::string helper_;
};

// NetworkManager's connection "Quillory", imported by the user from the service's profile.
class BuiltInLinuxTunnel : public Tunnel {
public:
  explicit BuiltInLinuxTunnel(Runner& runner = processRunner());
  BuiltInLinuxTunnel(Runner& runner, Fetch fetch, std::string apiBase);

  std::string missing() const override { return {}; }
  std::string missingLink() const override { return {}; }
  bool up() const override;
  void start(const std::string& config) override;
  void stop() override;
  void forget() override;
  bool blocksOutside() const override { return false; }
  bool wantsPlan() const override { return false; }

private:
  friend class LinuxTunnel;
  bool connected() const;
  bool profileInstalled() const;
  bool nmcliThere() const;
  std::filesystem::path profileFile() const;

  Runner& runner_;
  Fetch fetch_;
  std::string apiBase_;
};

class LinuxTunnel : public Tunnel {
public:
  explicit LinuxTunnel(Runner& runner = processRunner()) : wgQuick_(runner), builtIn_(runner) {}
  LinuxTunnel(Runner& runner, Fetch fetch, std::string apiBase,
              std::vector<std::string> folders = WgQuickLinuxTunnel::defaultFolders(), std::string helper = {})
      : wgQuick_(runner, std::move(folders), std::move(helper)),
        builtIn_(runner, std::move(fetch), std::move(apiBase)) {}

  std::string missing() const override;
  std::string missingLink() const override;
  bool up() const override;
  void start(const std::string& config) override;
  void stop() override;
  void forget() override;
  bool blocksOutside() const override { return false; }
  bool wantsPlan() const override;
  void renew(const std::string& config) override;
  std::optional<Traffic> traffic() const override;
  bool leftUp() const override { return wgQuick_.leftUp(); }

private:
  bool toolsInstalled() const { return !wgQuick_.toolsBin().empty(); }

  WgQuickLinuxTunnel wgQuick_;
  BuiltInLinuxTunnel builtIn_;
};

}  // namespace qy
