// Moving the running tunnel to a new configuration without taking it down.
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

}  // namespace qy
