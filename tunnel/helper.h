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
// is recorded there too, with the interface's index and public key, so the record names
// that one tunnel and not whatever takes the name later.
//
// pkexec keeps the caller's terminal, session, signal dispositions, signal mask and
// resource limits, all of them the caller's to set. So the helper first puts back what a
// root program expects (settle), then leaves the caller's session (detach): the work runs
// in a session of its own with no terminal, and the process the caller started only
// carries its output back and its exit status. No caller can stop the work, cut it short,
// or hold it up by not reading, and so none can hold the lock from anyone else.
//
// What is accepted is what the app's plan writes, within its sizes: a line of at most
// kMaxLine bytes (the longest the plan writes is an Endpoint with a 253-character host
// name, 270 bytes), a file of at most kMaxSize bytes (the plan's is under 600). wg-quick
// reads a line in time that grows with the square of its length.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qy::helper {

// The helper's path below the install prefix, and the polkit action that runs it.
inline constexpr const char* kRelativePath = "lib/quillory/quillory-tunnel";
inline constexpr const char* kAction = "example.quillory.tunnel";

inline constexpr std::size_t kMaxLine = 300;
inline constexpr std::size_t kMaxSize = 1024;

// What a run says of a running tunnel that is not the caller's to change.
inline constexpr const char* kNotQuillorys = "the running tunnel was not started by Quillory";
inline constexpr const char* kAnotherUsers = "the tunnel was started by another user";

// What a run says when another holds the lock past the wait.
inline constexpr const char* kBusy = "another tunnel change is running; try again";

// The data folder the helper uses for an account whose home folder is home.
std::filesystem::path dataDir(const std::filesystem::path& home);

// Why the configuration text may not reach wg-quick as root; empty when it may. Only the
// keys the app's plan writes are allowed, each in its own section: PrivateKey, Address and
// DNS under [Interface]; PublicKey, PresharedKey, AllowedIPs, Endpoint and
// PersistentKeepalive under [Peer]. Anything else (PreUp, PostUp, PreDown, PostDown,
// SaveConfig, Table, MTU, a line wg-quick would read otherwise) is refused, as are
// Address and DNS values other than lists of IP addresses (separated by commas, spaces or
// tabs; an Address may carry a prefix length): wg-quick's shell expands them, and takes a
// DNS value that is not an address as a search domain. An Endpoint is a host name or an
// IPv4 address, a colon and a port, as the service gives it. Lines and the whole text
// within kMaxLine and kMaxSize.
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
  std::filesystem::path wgQuick;  // WireGuard's wg-quick; wg beside it
  std::filesystem::path runDir;   // root's private folder: the copy, the lock, the owner
  std::string interface;          // the tunnel's interface ("quillory")
  std::filesystem::path shell = "/bin/sh";  // runs the switch's and the clearing's scripts
  // How long a run waits for another's to end before it says kBusy. A run ends on its
  // own (nothing of a caller's can hold it), in about a second.
  std::chrono::milliseconds lockWait{10000};
  // How long the Endpoint's host name may take to resolve, before the lock.
  std::chrono::milliseconds lookupWait{5000};
  static Places defaults();
};

// Puts back what the caller of pkexec may have changed and a root program relies on:
// every signal's disposition at its default and none blocked (an ignored SIGCHLD would
// lose every child's status), then the terminal's signals (INT, QUIT, HUP, TSTP, TTIN,
// TTOU) and SIGPIPE ignored for the whole run; resource limits at a Debian system's
// defaults for a service (systemd's, with the machine's own process and signal counts
// from pid 1), and no core files, as the key is in memory.
void settle();

// Splits the run in two. The work goes on in a child that returns from here, in a session
// of its own, with no terminal, /dev/null for input and output, and its standard error a
// pipe to this process. This process stays with the caller, carries what comes through
// that pipe to its own standard error without ever waiting on a reader that does not
// take it (what is not taken within a second is dropped, and all after it), and ends
// with the work's exit status. Returns false when the split could not be made.
bool detach();

// The helper's work once the caller is known: verb is "up", "switch" or "down".
//   up      takes down the caller's own tunnel still up, then wg-quick up; records the
//           caller as the tunnel's owner
//   switch  the running tunnel, the caller's own, moves to the configuration in place
//           (kSwitchScript)
//   down    takes down the running tunnel that the helper brought up, whoever's it is
//           (it only removes), and always clears what up set for the interface (its DNS
//           and wg-quick's firewall rules), even when the file names no DNS or the
//           interface is already gone
// A running interface that does not match its record (index and public key) is never
// touched. An Endpoint's host name is resolved once, before the lock, and wg-quick gets
// the address. Output of what runs goes through the helper to its standard error, as do
// the helper's own messages; a reader that went away ends none of it. The result is the
// exit status (that of what ran, never 126 or 127, which would read as pkexec's own).
int serve(const std::string& verb, uid_t uid, const std::filesystem::path& home, const Places& places);

}  // namespace qy::helper
