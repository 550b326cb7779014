// The administrator helper, quillory-tunnel: run through pkexec under its own polkit
// action, it brings the user's tunnel up, switches it to a new configuration, or takes it
// down, and nothing else.
//
// pkexec clears the environment, and the environment is the caller's to set anyway, so
// the helper trusts none of it: the caller is pkexec's PKEXEC_UID, the data folder is that
// account's home folder (from passwd) joined with ".local/share/quillory" (the data
// folder when XDG_DATA_HOME is not set), reached from the home folder without following
// any link. The app uses the helper only when its own data folder is that one. What runs
// as root reads a private copy of the checked text, never the user's file itself, so the
// file cannot change between the check and the run. One run at a time, under a lock in
// root's own folder: the copy keeps wg-quick's name for the interface. The tunnel's owner
// is recorded there too, and only the owner switches or takes down the running tunnel.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qy::helper {

// The helper's path below the install prefix, and the polkit action that runs it.
inline constexpr const char* kRelativePath = "lib/quillory/quillory-tunnel";
inline constexpr const char* kAction = "example.quillory.tunnel";

// The data folder the helper uses for an account whose home folder is home.
std::filesystem::path dataDir(const std::filesystem::path& home);

// Why the configuration text may not reach wg-quick as root; empty when it may. Only the
// keys the app's plan writes are allowed, each in its own section: PrivateKey, Address and
// DNS under [Interface]; PublicKey, PresharedKey, AllowedIPs, Endpoint and
// PersistentKeepalive under [Peer]. Anything else (PreUp, PostUp, PreDown, PostDown,
// SaveConfig, Table, MTU, a line wg-quick would read otherwise) is refused, as are
// Address and DNS values other than lists of IP addresses (separated by commas, spaces or
// tabs; an Address may carry a prefix length): wg-quick's shell expands them, and takes a
// DNS value that is not an address as a search domain.
std::string textRefusal(std::string_view text);

struct Reading {
  std::string text;     // the checked configuration; empty when refused
  std::string refusal;  // why not; empty when accepted
};

// Reads home's data folder's "quillory.conf" for the account uid: the folder must be the
// real one (no link on the way from home, none followed), the account's own and writable
// by it alone; the file a regular file (not a link) of the account's, mode 0600, with an
// accepted text.
// A missing file reads as "[Interface]\n" when absentIsBare (taking down needs only the
// interface's name), and is refused otherwise.
Reading readConfig(const std::filesystem::path& home, uid_t uid, bool absentIsBare);

// Where the helper finds what it runs; the installed helper uses defaults().
struct Places {
  std::filesystem::path wgQuick;  // WireGuard's wg-quick
  std::filesystem::path runDir;   // root's private folder: the copy, the lock, the owner
  std::string interface;          // the tunnel's interface ("quillory")
  std::filesystem::path shell = "/bin/sh";  // runs the switch's script
  static Places defaults();
};

// The helper's work once the caller is known: verb is "up", "switch" or "down".
//   up      takes down the caller's own tunnel still up, then wg-quick up; records the
//           caller as the tunnel's owner
//   switch  the running tunnel, the caller's own, moves to the configuration in place
//           (kSwitchScript)
//   down    wg-quick down, when the running tunnel is the caller's own or none runs
// Output of what runs goes through the helper to its standard error, as do the helper's
// own messages; a reader that went away ends none of it. The result is the exit status
// (that of what ran, never 126 or 127, which would read as pkexec's own).
int serve(const std::string& verb, uid_t uid, const std::filesystem::path& home, const Places& places);

}  // namespace qy::helper
