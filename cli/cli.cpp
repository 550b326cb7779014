/*
 * Turns one parsed command into named calls with JSON argument text and reports each JSON reply as
 * sentences, or as raw JSON lines under --json, together with an exit status. run() binds the
 * command, the caller, the terminal and both streams into a Run, whose go() picks the method for
 * the op. Replies are read through text(), flag(), failed() and why(), which accept absent or
 * mistyped fields, so a malformed reply becomes an ordinary failure. Results go to out; errors,
 * usage messages and missing pieces go to err. Nothing is remembered between commands, so a method
 * that needs the tunnel's state asks for it with a fresh qy_state call.
 */
#include "cli/cli.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>
#include <iostream>

#include "storage/private_file.h"

#ifndef QY_VERSION
#error "QY_VERSION must give the program's version"
#endif

namespace qy::ui::cli {
namespace {

using nlohmann::json;

// The page's own words.
const char* const kUnavailable = "The tunnel's server is not switched on yet. Nothing is connected.";
const char* const kSignedIn =
    "Signed in. Your key is kept on this computer, and the tunnel now runs to the date your "
    "plan is paid to.";
const char* const kNotAKey = "That was not a key. Nothing changed.";
const char* const kConfirm =
    "Walk away? Your key and your place on the server are deleted at once, and the tunnel is "
    "taken down.";
const char* const kGone = "Gone. Nothing of yours is left on this computer or the server.";
const char* const kStrictOn =
    "Strict blocking is on: makers' and apps' own reporting home is refused too.";
const char* const kStrictOff = "Strict blocking is off.";
// Appended straight after kStrictOn or kStrictOff, hence the leading space; kRenewing and
// kRenewYourself are joined on in the same way.
const char* const kNextConnect = " It takes effect when you next connect.";
const char* const kBlocksOutside = "While the tunnel is on, nothing leaves this computer outside it.";
const char* const kFallsBack =
    "While the tunnel is on, everything goes through it. If it drops, this computer goes back "
    "to its own network.";
const char* const kNoCorvane = "I can't reach Corvane just now.";
const char* const kDead = "The tunnel carries nothing: nothing has come back through it for over three minutes.";
const char* const kStalePlace = "The tunnel is stale: its place has ended, so it may carry nothing.";
const char* const kStaleKey = "The tunnel is stale: its key is from an earlier UTC day.";
const char* const kRenewing = " Quillory is renewing it.";
const char* const kRenewYourself = " Run quillory renew, or open Quillory.";
const char* const kNotRenewed = "The tunnel could not be renewed: ";
const char* const kNotOurs =
    "This tunnel was not brought up by your Quillory (another user's, or an administrator's): it is shown as it "
    "is, and never renewed.";

// When a place's last UTC day ends, or none for a text that is not such a day.
std::optional<std::time_t> endOfDay(const std::string& day) {
  // strptime leaves the clock fields alone, so this zeroing is what makes the day start at 00:00.
  // The length test is needed because strptime also takes unpadded numbers such as "2025-3-1".
  std::tm parts{};
  const char* rest = day.size() == 10 ? ::strptime(day.c_str(), "%Y-%m-%d", &parts) : nullptr;
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  // The end is the first second after the day: "2025-03-01" gives 2 March 2025, 00:00 UTC. timegm
  // reads the parts as UTC, where mktime would shift them by the local zone.
  return ::timegm(&parts) + 86400;
}

// A moment as the user's clock shows it.
std::string localDay(std::time_t t) {
  std::tm parts{};
  ::localtime_r(&t, &parts);
  char weekday[32];
  char rest[64];
  const std::size_t a = std::strftime(weekday, sizeof weekday, "%A", &parts);
  const std::size_t b = std::strftime(rest, sizeof rest, "%B %Y, %H:%M", &parts);
  // The day number comes from tm_mday because %d would pad it with a zero: the result reads
  // "Saturday 1 March 2025, 14:05".
  return std::string(weekday, a) + " " + std::to_string(parts.tm_mday) + " " + std::string(rest, b);
}

std::string localClock(std::time_t t) {
  std::tm parts{};
  ::localtime_r(&t, &parts);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%H:%M", &parts));
}

// Absent key, wrong type and non-object reply all come back as an empty string, so callers test
// only for empty and cannot tell these cases apart.
std::string text(const json& reply, const char* key) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts. A missing key, the number 1 and the string "true" are all false, so
// where absence must differ from false the caller also tests contains().
bool flag(const json& reply, const char* key) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// A failure reply of the frame, or an "ok" false of the body itself.
bool failed(const json& reply) {
  // An object without "ok" counts as success, as {"up":true} does; an "ok" that is anything but
  // true is a failure. A bare boolean or null also fails, which is why signIn() looks for a
  // boolean first.
  return !reply.is_object() || (reply.contains("ok") && !flag(reply, "ok"));
}

// What went wrong, in the page's words; "not yet" has a line of its own.
std::string why(const json& reply) {
  if (flag(reply, "notYet")) return kUnavailable;
  const std::string error = text(reply, "error");
  return error.empty() ? "no answer" : error;
}

// Builds the request text for a call with one string argument, leaving quotes and backslashes to
// the JSON library: on becomes ["on"]. dump() throws on text that is not valid UTF-8, and run()
// reports that as a failure.
std::string args(const std::string& value) {
  json list = json::array();
  list.push_back(value);
  return list.dump();
}

// Carries one command out; its members are what every command needs.
struct Run {
  // These are references only, so a Run must not outlive the call to run() that makes it.
  const Command& command;
  const Caller& call;
  const Terminal& terminal;
  std::ostream& out;
  std::ostream& err;

  // Writes one compact line per reply, so a command that makes two calls can print two lines. The
  // replace handler swaps invalid UTF-8 for a replacement character where the default would throw.
  void print(const json& reply) const {
    out << reply.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }

  int usage(const std::string& what) const {
    err << "quillory: " << what << "\nTry 'quillory --help'.\n";
    return kUsage;
  }

  int fail(const std::string& sentence) const {
    err << sentence << '\n';
    return kFailed;
  }

  json state() const { return call("qy_state", "[]"); }

  // A state that cannot be read counts as off.
  bool up() const {
    const json s = state();
    return !failed(s) && flag(s, "up");
  }

  // The missing piece and where to get it, on standard error.
  int missing(const json& s) const {
    err << text(s, "missing") << '\n';
    const std::string link = text(s, "missingLink");
    if (!link.empty()) err << link << '\n';
    return kMissing;
  }

  int status() const {
    // From what is stored and what the system shows only: the service is not asked, so a
    // tunnel that carries nothing cannot hold the answer up.
    const json s = state();
    // The reply is wrapped under "state" and printed even when it failed. The status tests failure
    // before a missing piece, so kMissing is returned only for a state that was read.
    if (command.json) {
      print({{"state", s}});
      return failed(s) ? kFailed : text(s, "missing").empty() ? kDone : kMissing;
    }
    if (failed(s)) return fail("Quillory could not tell its state: " + why(s));
    out << (flag(s, "up") ? "Tunnel on." : "Tunnel off.") << '\n';
    // With builtIn set, the place, renewal, exit and strict lines are all left out.
    if (!flag(s, "builtIn")) currency(s);
    if (!flag(s, "builtIn")) {
      const std::string chosen = text(s, "chosen");
      if (chosen.empty()) {
        out << "Exit: none chosen yet.\n";
      } else {
        out << "Exit: " << chosen << " (quillory exits names it).\n";
      }
      out << (flag(s, "strict") ? kStrictOn : kStrictOff) << '\n';
    }
    out << (flag(s, "signedIn") ? "Signed in." : "Not signed in.") << '\n';
    out << (flag(s, "blocksOutside") ? kBlocksOutside : kFallsBack) << '\n';
    // What is missing comes last, after the state it leaves the user in.
    return text(s, "missing").empty() ? kDone : missing(s);
  }

  // How current the place and the running tunnel are, and who keeps them so.
  void currency(const json& s) const {
    // Prints nothing about the place when "until" is not a valid day, and then ended stays false,
    // so a stale tunnel is put down to its key.
    const std::time_t now = std::time(nullptr);
    const std::optional<std::time_t> end = endOfDay(text(s, "until"));
    const bool ended = end && now >= *end;
    if (end) out << "Place: " << (ended ? "ended " : "good until ") << localDay(*end) << " (local time).\n";
    if (!flag(s, "up")) return;
    // An absent "ours" is taken as ours; only a field that is present and not true stops here,
    // before any talk of renewal.
    if (s.contains("ours") && !flag(s, "ours")) {
      out << kNotOurs << '\n';
      return;
    }
    const bool renews = flag(s, "renews");
    // Dead is tested before stale, so a tunnel that is both gets only the dead sentence. For a
    // stale one, an ended place is named ahead of an old key.
    if (flag(s, "dead")) {
      out << kDead << kRenewing << '\n';
    } else if (flag(s, "stale")) {
      out << (ended ? kStalePlace : kStaleKey) << (renews ? kRenewing : kRenewYourself) << '\n';
    }
    if (const std::string error = text(s, "renewError"); !error.empty()) out << kNotRenewed << error << '\n';
    // The key's day ends at UTC midnight.
    const std::time_t midnight = (now / 86400 + 1) * 86400;
    // The midnight above is strictly later than now: at second 100000, 100000 / 86400 + 1 is 2,
    // giving 172800, and exactly on a midnight it is the following one. A tunnel that is renewed
    // but not in the background prints neither sentence.
    if (renews && flag(s, "background")) {
      out << "Kept current in the background: the window is closed. The next renewal is at "
          << localClock(midnight) << " (local time, midnight UTC).\n";
    } else if (!renews) {
      out << "Nothing renews the tunnel while Quillory's window is closed; its key is due a new one at "
          << localClock(midnight) << " (local time, midnight UTC). Open Quillory, or run quillory renew then.\n";
    }
  }

  // Looks at the state first, so that a missing piece or somebody else's tunnel is refused before
  // qy_renew is called. If the state itself cannot be read, the call goes ahead and its own reply
  // decides.
  int renew() const {
    const json s = state();
    if (!failed(s) && !text(s, "missing").empty()) {
      // The refusal is made up here in the shape of a failed reply, so --json still prints an
      // object; the exit status stays kMissing, as in words.
      if (command.json) print({{"ok", false}, {"error", text(s, "missing")}});
      return command.json ? kMissing : missing(s);
    }
    if (!failed(s) && flag(s, "up") && s.contains("ours") && !flag(s, "ours")) {
      if (command.json) print({{"ok", false}, {"error", kNotOurs}});
      return command.json ? kFailed : fail(kNotOurs);
    }
    const json r = call("qy_renew", "[]");
    if (command.json) print(r);
    if (failed(r)) {
      // The "not yet" line is a whole sentence, so it stands without the prefix that other reasons
      // get.
      if (!command.json) fail(flag(r, "notYet") ? why(r) : kNotRenewed + why(r));
      return kFailed;
    }
    const bool on = flag(r, "up");
    if (!command.json) {
      if (!on) {
        out << "Tunnel off. It is renewed when you next connect.\n";
      } else {
        out << (flag(r, "renewed") ? "Renewed: the tunnel runs on today's key and a current place."
                                   : "Nothing to renew: the key is today's and the place is current.")
            << '\n';
      }
    }
    // An off tunnel with nothing renewed is no failure, since there was nothing to renew. Failure
    // is left for a reply that says renewed while the tunnel is not up.
    return on || !flag(r, "renewed") ? kDone : kFailed;
  }

  // Also the last step of companion() when the user asks for protection, so its output and status
  // must make sense there too.
  int connect() const {
    const json s = state();
    if (!failed(s) && !text(s, "missing").empty()) {
      if (command.json) print({{"ok", false}, {"error", text(s, "missing")}});
      return command.json ? kMissing : missing(s);
    }
    const json r = call("qy_connect", "[]");
    if (command.json) print(r);
    if (failed(r)) {
      if (!command.json) fail(flag(r, "notYet") ? why(r) : "The tunnel could not connect: " + why(r));
      return kFailed;
    }
    const bool on = flag(r, "up");
    if (!command.json) out << (on ? "Tunnel on." : "Tunnel off.") << '\n';
    // A reply without an error is not enough: the tunnel must also be reported up.
    return on ? kDone : kFailed;
  }

  int disconnect() const {
    const json r = call("qy_disconnect", "[]");
    if (command.json) print(r);
    if (failed(r)) {
      if (!command.json) fail("The tunnel is still on. " + why(r));
      return kFailed;
    }
    const bool on = flag(r, "up");
    if (!command.json) out << (on ? "Tunnel on." : "Tunnel off.") << '\n';
    // The reverse of connect(): a reply that still says up is a failure, even though the call
    // itself went through.
    return on ? kFailed : kDone;
  }

  int check() const {
    const json r = call("qy_check", "[]");
    if (command.json) {
      print(r);
      return failed(r) ? kFailed : kDone;
    }
    if (failed(r)) return fail("The check could not run: " + why(r));
    const std::string address = text(r, "address");
    if (flag(r, "tunnel")) {
      out << "No leak: the internet sees you at " << address
          << ", which is our tunnel, and every name you look up goes through it.\n";
    } else {
      out << "Not protected: the internet sees your own address, " << address
          << ". Turn the tunnel on.\n";
    }
    // The status tells whether the check ran, not what it found: an unprotected computer also ends
    // in kDone.
    return kDone;
  }

  int exits() const {
    const json r = call("qy_exits", "[]");
    if (command.json) {
      print(r);
      return failed(r) ? kFailed : kDone;
    }
    if (failed(r)) return fail("The exits could not be listed: " + why(r));
    const json list = r.contains("exits") && r["exits"].is_array() ? r["exits"] : json::array();
    if (list.empty()) {
      out << "No exits are on offer just now.\n";
      return kDone;
    }
    // Ids are padded to the longest one plus two spaces so that the names line up: with "de" and
    // "nyc-1" the width is 5, so "de" gets 5 - 2 + 2 = 5 spaces and "nyc-1" gets 2.
    std::size_t width = 0;
    for (const json& e : list) width = std::max(width, text(e, "id").size());
    const std::string chosen = text(r, "chosen");
    for (const json& e : list) {
      const std::string id = text(e, "id");
      // The star is for the eye; screen readers skip it at their usual punctuation level.
      out << (id == chosen ? "* " : "  ") << id << std::string(width - id.size() + 2, ' ')
          << text(e, "name") << (flag(e, "up") ? "" : " (down just now)")
          << (id == chosen ? " (chosen)" : "") << '\n';
    }
    return kDone;
  }

  int choose() const {
    // front() relies on parse() letting choose through only with exactly one argument; strict()
    // depends on the same rule.
    const std::string& id = command.args.front();
    // The list is fetched to check the id and to find the name for the closing sentence. If it
    // cannot be had, qy_choose is still tried and the id stands in for the name.
    const json list = call("qy_exits", "[]");
    std::string name;
    if (!failed(list) && list.contains("exits") && list["exits"].is_array()) {
      for (const json& e : list["exits"]) {
        if (text(e, "id") == id) name = text(e, "name");
      }
      if (name.empty()) return fail("There is no exit of that id; quillory exits lists them.");
    }
    const json r = call("qy_choose", args(id));
    if (command.json) print(r);
    if (failed(r)) {
      if (!command.json) fail("The exit could not be chosen: " + why(r));
      return kFailed;
    }
    if (!command.json) {
      // With the tunnel up, the sentence adds that the choice waits for the next connect; up() is
      // asked after the choice has gone through.
      out << "The tunnel now comes out in " << (name.empty() ? id : name)
          << (up() ? " when you next connect." : ".") << '\n';
    }
    return kDone;
  }

  int strict() const {
    // parse() has already refused every word but "on" and "off", so whatever is not "on" means
    // off.
    const bool on = command.args.front() == "on";
    const json r = call("qy_strict", on ? "[true]" : "[false]");
    if (command.json) print(r);
    if (failed(r)) {
      if (!command.json) fail("Strict blocking could not be changed: " + why(r));
      return kFailed;
    }
    if (!command.json) out << (on ? kStrictOn : kStrictOff) << (up() ? kNextConnect : "") << '\n';
    return kDone;
  }

  int signIn() const {
    // The key passes through typed, key, the JSON list and the request text. Each is wiped as soon
    // as the next holds it, so a new copy added here needs its own wipe.
    std::string typed = terminal.readSecret("Account key or sign-in link: ");
    std::string key = keyOf(typed);
    keys::wipe(typed);
    if (key.empty()) return usage("sign-in reads the key from standard input, and none came");
    json list = json::array();
    list.push_back(key);
    std::string request = list.dump();
    // get_ref reaches the string inside the JSON value itself; get would hand back a copy and
    // leave the original unwiped.
    keys::wipe(list[0].get_ref<std::string&>());
    keys::wipe(key);
    json r;
    try {
      // The request is wiped on both ways out. When the call throws, it is wiped first and the
      // exception then goes on to run().
      r = call("qy_sign_in", request);
    } catch (...) {
      keys::wipe(request);
      throw;
    }
    keys::wipe(request);
    if (command.json) print(r);
    // This call answers with a bare true or false, true meaning the key was accepted. Any other
    // reply is a failure whose reason why() gives.
    if (r.is_boolean()) {
      if (!command.json) (r.get<bool>() ? out : err) << (r.get<bool>() ? kSignedIn : kNotAKey) << '\n';
      return r.get<bool>() ? kDone : kFailed;
    }
    if (!command.json) fail("That could not be done: " + why(r));
    return kFailed;
  }

  // As the page does: the 64 digits of a sign-in link's k parameter, else the trimmed text.
  static std::string keyOf(const std::string& typed) {
    const std::string space = " \t\r\n\f\v";
    const std::size_t first = typed.find_first_not_of(space);
    if (first == std::string::npos) return {};
    const std::size_t last = typed.find_last_not_of(space);
    // Upper-case digits do not count, so a link whose k value has one is returned whole as trimmed
    // text.
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto word = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // Requires '?' or '&' right before "k=", so "?disk=" is no match. With '?' at 20 the digits
    // run from 23 to 86, so last must be at least 86; the test on digits + 64 is the exact bound,
    // and this one only a first limit.
    for (std::size_t at = first; at + 66 <= last + 1; ++at) {
      if ((typed[at] != '?' && typed[at] != '&') || typed.compare(at + 1, 2, "k=") != 0) continue;
      const std::size_t digits = at + 3;
      if (digits + 64 > last + 1) break;
      if (!std::all_of(typed.begin() + static_cast<long>(digits),
                       typed.begin() + static_cast<long>(digits + 64), hex)) {
        continue;
      }
      // A 65th word character means the value is longer than a key, so it is not cut down to its
      // first 64; a following '&' or '#' is fine.
      if (digits + 64 <= last && word(typed[digits + 64])) continue;
      return typed.substr(digits, 64);
    }
    return typed.substr(first, last - first + 1);
  }

  int walkAway() const {
    if (!command.yes) {
      // A pipe is never read as an answer: without a terminal the command needs --yes and ends as
      // a usage error.
      if (!terminal.interactive()) {
        return usage("walk-away asks first, and there is no terminal to ask on; --yes walks away without asking");
      }
      std::string answer = terminal.readLine(std::string(kConfirm) + " [y/N] ");
      // Anything but these three answers, including an empty line or end of input, changes nothing
      // and ends in kFailed.
      if (answer != "y" && answer != "Y" && answer != "yes") return fail("Nothing changed.");
    }
    const json r = call("qy_walk_away", "[]");
    if (command.json) print(r);
    if (failed(r)) {
      if (!command.json) fail("That could not be done: " + why(r));
      return kFailed;
    }
    if (!command.json) out << kGone << '\n';
    return kDone;
  }

  int companion() const {
    std::string line;
    // The shell has split the line into words; they are joined again with single spaces, so wider
    // gaps between unquoted words are lost.
    for (const std::string& word : command.args) line += (line.empty() ? "" : " ") + word;
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return usage("companion needs a line to say");
    line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
    const json r = call("qy_companion", args(line));
    if (command.json) print(r);
    if (failed(r)) {
      if (!command.json) fail("That could not be done: " + why(r));
      return kFailed;
    }
    // Ends before the "ask" and "say" handling, so in words nothing at all is printed.
    if (flag(r, "quiet")) return kDone;
    if (const std::string question = text(r, "ask"); !question.empty()) {
      const json a = call("qy_ask", args(question));
      if (command.json) print(a);
      // Stricter than failed(): an answer that lacks "ok" counts as a failure here.
      if (!flag(a, "ok")) {
        if (!command.json) fail(kNoCorvane);
        return kFailed;
      }
      if (!command.json) out << text(a, "say") << '\n';
      return kDone;
    }
    // The reply is spoken before any connecting starts. If connect() follows, it adds its own
    // output, and its status becomes that of the whole command.
    if (!command.json) out << text(r, "say") << '\n';
    // Asked to be protected while the tunnel is off: connect, as the page does.
    if (flag(r, "protect") && !up()) return connect();
    return kDone;
  }

  int go() const {
    // There is no default, so compilers that check enum switches can point out a new Op that has
    // no case.
    switch (command.op) {
      case Op::help: out << helpText(); return kDone;
      case Op::version: out << versionText(); return kDone;
      case Op::usage: return usage(command.error);
      case Op::window: return usage("a command is needed");
      case Op::status: return status();
      case Op::connect: return connect();
      case Op::disconnect: return disconnect();
      case Op::check: return check();
      case Op::exits: return exits();
      case Op::choose: return choose();
      case Op::strict: return strict();
      case Op::signIn: return signIn();
      case Op::walkAway: return walkAway();
      case Op::renew: return renew();
      case Op::companion: return companion();
    }
    return usage("a command is needed");
  }
};

std::string readStdinLine() {
  // By hand rather than through std::cin, so no stream buffer keeps a copy of a key.
  std::string line;
  // Reserving the full limit up front keeps the string from reallocating as it grows, which would
  // leave earlier pieces of a key in freed memory. The loop's limit must therefore not exceed this
  // size.
  line.reserve(4096);
  char c = 0;
  while (line.size() < 4096) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A read interrupted by a signal is tried again. End of input or any other error ends the line
    // with what has come so far, possibly nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  c = 0;
  return line;
}

}  // namespace

Terminal systemTerminal() {
  Terminal t;
  t.interactive = [] { return ::isatty(STDIN_FILENO) == 1; };
  t.readLine = [](const std::string& prompt) {
    // The prompt appears only when somebody is typing, so piped input leaves standard error clean.
    if (::isatty(STDIN_FILENO) == 1) std::cerr << prompt << std::flush;
    return readStdinLine();
  };
  t.readSecret = [](const std::string& prompt) {
    if (::isatty(STDIN_FILENO) != 1) return readStdinLine();
    termios before{};
    // Echo is changed, and later restored, only if the current settings could be saved; otherwise
    // the line is still read, with the terminal as it was.
    const bool quiet = ::tcgetattr(STDIN_FILENO, &before) == 0;
    if (quiet) {
      termios hidden = before;
      hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    std::cerr << prompt << std::flush;
    std::string line = readStdinLine();
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    // With echo off the user's Enter does not show, so the line break is written here.
    std::cerr << '\n';
    return line;
  };
  return t;
}

int run(const Command& command, const Caller& call, const Terminal& terminal, std::ostream& out,
        std::ostream& err) {
  // Callers report trouble by throwing a whole sentence, which is printed as it stands; library
  // errors such as those from JSON take the same path.
  try {
    return Run{command, call, terminal, out, err}.go();
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    return kFailed;
  }
}

const std::string& versionText() {
  static const std::string text = std::string("quillory ") + QY_VERSION + "\n";
  return text;
}

}  // namespace qy::ui::cli
