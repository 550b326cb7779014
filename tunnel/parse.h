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

// What went wrong, from wg-quick's output: its first line that is none of wg-quick's own
// progress ("[#] " before each command it runs, "[!] " notices, "[+] " notes), taken by
// firstLine; firstLine's fallback when every line is progress.
std::string wgQuickError(const std::string& output);

}  // namespace qy
