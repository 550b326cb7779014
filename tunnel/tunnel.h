// The one interface through which the program starts, stops and watches the tunnel.
#pragma once
#include <string>

namespace qy {

class Tunnel {
public:
  virtual ~Tunnel() = default;
  virtual std::string missing() const = 0;
  virtual std::string missingLink() const = 0;
  virtual bool up() const = 0;
  virtual void start(const std::string& config) = 0;
  virtual void stop() = 0;
  virtual void forget() = 0;
  virtual bool blocksOutside() const = 0;
  virtual bool wantsPlan() const { return true; }
};

// The platform's process-wide tunnel; never destroyed.
Tunnel& systemTunnel();

}  // namespace qy
