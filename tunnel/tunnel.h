// The one interface through which the program starts, stops and watches the tunnel.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qy {

// A tunnel interface's byte counters since it was made, and which interface it is: a later
// interface of the same name has another index.
struct Traffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  unsigned index = 0;
};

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
  // Moves a running tunnel to a new configuration (new key, place or peer). A tunnel that
  // cannot change in place starts again; on failure the running tunnel is left as it was.
  virtual void renew(const std::string& config) { start(config); }
  // The counters of the tunnel's interface while it exists; none where they cannot be read.
  virtual std::optional<Traffic> traffic() const { return std::nullopt; }
  // Whether this program's last start of the tunnel has had no stop since.
  virtual bool leftUp() const { return false; }
};

// The platform's process-wide tunnel; never destroyed.
Tunnel& systemTunnel();

}  // namespace qy
