// Running the system's tools: child processes, quoting, and the administrator shell.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/tunnel.h"

namespace qy {

struct Outcome {
  int code = -1;       // exit status; -1 for no start, a signal, or status 127
  std::string output;  // standard output and standard error together
};

// Runs args[0] (searched in PATH when it holds no "/") with args as its argument vector;
// returns once every holder of the output pipe closed it and the child ended.
Outcome run(const std::vector<std::string>& args);

// One IPv4 address of a network interface.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted quad
};

// The tunnels reach the system only through this, so tests can script the tools.
class Runner {
public:
  virtual ~Runner() = default;
  virtual Outcome run(const std::vector<std::string>& args) = 0;  // the contract of qy::run
  virtual bool executable(const std::string& path) = 0;           // access(path, X_OK)
  virtual void sleep(std::chrono::milliseconds span) = 0;
  virtual bool root() = 0;  // the process already has administrator rights
  virtual std::string accountHome() = 0;  // the home folder the user's account names (passwd)
  virtual std::vector<InterfaceAddress> ipv4Addresses() = 0;  // every interface's, as getifaddrs lists them
  virtual bool interfaceExists(const std::string& name) = 0;  // if_nametoindex
  // An interface's byte counters, readable without rights; none when it does not exist.
  virtual std::optional<Traffic> counters(const std::string& /*name*/) { return std::nullopt; }
};

// The real system.
class ProcessRunner : public Runner {
public:
  Outcome run(const std::vector<std::string>& args) override;
  bool executable(const std::string& path) override;
  void sleep(std::chrono::milliseconds span) override;
  bool root() override;
  std::string accountHome() override;
  std::vector<InterfaceAddress> ipv4Addresses() override;
  bool interfaceExists(const std::string& name) override;
  std::optional<Traffic> counters(const std::string& name) override;  // /sys/class/net
};

// The process-wide ProcessRunner.
Runner& processRunner();

// The text as one single-quoted POSIX shell word.
std::string sq(const std::string& text);

// The text as an AppleScript string literal.
std::string as(const std::string& text);

// A tool's output up to its first LF, or "WireGuard did not start the tunnel" when empty.
std::string firstLine(const std::string& output);

inline constexpr const char* kAdminPrompt = "Quillory needs your password to start or stop the tunnel.";

// macOS: osascript's "do shell script … with administrator privileges".
Outcome asAdmin(Runner& runner, const std::string& command);

inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// Linux: runs args as root through pkexec. Without a graphical authentication agent it
// fails at once instead of asking on whatever terminal started the program. A dismissed
// dialog (pkexec's own status 126 and its words) carries "User canceled" in the output,
// as on macOS; a 126 of the program itself does not.
Outcome pkexec(Runner& runner, const std::vector<std::string>& args);

// pkexec's own words when no authentication agent could ask for the password.
bool noAuthenticationAgent(const Outcome& outcome);

// Linux: /bin/sh -c when already root, else through pkexec.
Outcome asAdminLinux(Runner& runner, const std::string& command);

}  // namespace qy
