// The process-wide tunnel of the platform the program runs on.
#include "tunnel/tunnel.h"

#ifdef __APPLE__
#include "tunnel/mac.h"
#else
#include "tunnel/linux.h"
#endif

namespace qy {

Tunnel& systemTunnel() {
  // Never destroyed: worker threads may still reach it while the program exits.
#ifdef __APPLE__
  static Tunnel& tunnel = *new MacTunnel();
#else
  static Tunnel& tunnel = *new LinuxTunnel();
#endif
  return tunnel;
}

}  // namespace qy
