// Moving the running tunnel to a new configuration without taking it down, and clearing
// what wg-quick up set once the tunnel is gone.
#pragma once

namespace qy {

// A fixed POSIX shell script, run as root as
//   /bin/sh -c "$kSwitchScript" sh FILE
// with wg-quick's folder first on PATH, then /usr/bin:/bin:/usr/sbin:/sbin. FILE is a checked
// configuration of the form the app writes (PrivateKey, Address and DNS; one peer). The
// interface "quillory", brought up by wg-quick, keeps running and takes FILE's private key and
// peer (its listening port and mark unchanged), its addresses (the new ones added before the
// old ones go) and its DNS (through resolvconf, as wg-quick sets it). Exits 0 on success;
// otherwise 1 with one line on standard error, "the tunnel is not up" when there is no such
// interface, and the interface as it was. Nothing of the file becomes part of a command line:
// the script reads it, and the private key travels through pipes only.
extern const char* const kSwitchScript;

// A fixed POSIX shell script, run as root (alone, or after wg-quick down in one command
// line) with resolvconf, nft and ip on PATH. Once no interface "quillory" exists it removes
// what wg-quick up set for it and wg-quick down leaves behind when its file lists no DNS
// or the interface is already gone: resolvconf's record for the interface, and wg-quick's
// firewall rules (the nft tables wg-quick-quillory, or the iptables rules marked for
// quillory). While the interface exists it does nothing. Exits 0.
extern const char* const kClearScript;

}  // namespace qy
