// Readers of what the system's network tools print; they only look, never raise.
#pragma once
#include <string>

namespace qy {

// macOS ifconfig: a "utun…" interface holds a line with "inet 10.66.".
bool utunCarries1066(const std::string& ifconfig);

// `ip -4 -o addr`: the interface called name holds an IPv4 address in 10.66.0.0/16.
bool interfaceCarries1066(const std::string& listing, const std::string& name);

// scutil --nc status: the output begins with "Connected".
bool scutilConnected(const std::string& status);

// scutil --nc list: the name stands between double quotes somewhere.
bool scutilListed(const std::string& list, const std::string& name);

// nmcli -t -f GENERAL.STATE connection show NAME: the state is "activated".
bool nmActivated(const std::string& state);

// nmcli -t -f NAME connection show: one line is exactly the name.
bool nmListed(const std::string& names, const std::string& name);

// What went wrong, from wg-quick's output. wg-quick stops at the first command that
// fails, then cleans up: the error is the first line of the last run of lines that are
// none of its own progress ("[#] " before each command it runs, "[!] " notices, "[+] "
// notes) nor wireguard-go's boxed notice, and that no "[!] " notice answers (what comes
// just before one is what wg-quick got past). Earlier runs are commands that spoke and
// went on. Taken by firstLine; firstLine's fallback when there is no such run.
std::string wgQuickError(const std::string& output);

}  // namespace qy
