// The macOS tunnels: wg-quick from Homebrew, the system's own VPN service, and the choice.
#pragma once
#include <filesystem>
#include <string>

#include "tunnel/fetch.h"
#include "tunnel/process.h"
#include "tunnel/tunnel.h"

namespace qy {

// Two ways to run a tunnel on macOS, and MacTunnel, which owns one of each and picks between them.
// An empty brewBin means Homebrew's tools are not there, and start then goes to the built-in
// service. As a friend, MacTunnel reads the private brewBin, configFile and connected of its two
// parts. up and stop ask the built-in service first, so a connection there is found even when the
// tools are present.
class WgQuickTunnel : public Tunnel {
public:
  explicit WgQuickTunnel(Runner& runner = processRunner()) : runner_(runner) {}

  std::string missing() const override;
  std::string missingLink() const override;
  bool up() const override;
  void start(const std::string& config) override;
  void stop() override;
  void forget() override;
  bool blocksOutside() const override { return false; }

private:
  friend class MacTunnel;
  std::string brewBin() const;
  std::filesystem::path configFile() const;

  // Held by reference: a runner passed in must outlive the tunnel, while the default one is never
  // destroyed.
  Runner& runner_;
};

class BuiltInMacTunnel : public Tunnel {
public:
  // Downloads from the service's API base URL fixed at build time.
  explicit BuiltInMacTunnel(Runner& runner = processRunner());
  BuiltInMacTunnel(Runner& runner, Fetch fetch, std::string apiBase);

  std::string missing() const override { return {}; }
  std::string missingLink() const override { return {}; }
  bool up() const override;
  void start(const std::string& config) override;
  void stop() override;
  void forget() override;
  bool blocksOutside() const override { return false; }
  bool wantsPlan() const override { return false; }

private:
  friend class MacTunnel;
  bool connected() const;
  bool profileInstalled() const;

  Runner& runner_;
  Fetch fetch_;
  std::string apiBase_;
};

class MacTunnel : public Tunnel {
public:
  explicit MacTunnel(Runner& runner = processRunner()) : wgQuick_(runner), builtIn_(runner) {}
  MacTunnel(Runner& runner, Fetch fetch, std::string apiBase)
      : wgQuick_(runner), builtIn_(runner, std::move(fetch), std::move(apiBase)) {}

  // Empty with or without the tools, because start falls back on the built-in service, which asks
  // for nothing either.
  std::string missing() const override { return {}; }
  std::string missingLink() const override { return {}; }
  bool up() const override;
  void start(const std::string& config) override;
  void stop() override;
  void forget() override;
  bool blocksOutside() const override { return false; }
  bool wantsPlan() const override;

private:
  // Asked again at each call, so tools that appear while the program runs change where the next
  // start goes.
  bool toolsInstalled() const { return !wgQuick_.brewBin().empty(); }

  WgQuickTunnel wgQuick_;
  BuiltInMacTunnel builtIn_;
};

}  // namespace qy
