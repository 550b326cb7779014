/*
 * Sorts the words into options and arguments, checks them against a table of commands and their
 * argument counts, and yields one Command. parse() reads all the words before judging any, so an
 * option works before or after the command's name. A wrong line is not thrown but returned as
 * Op::usage with a sentence in error, for the caller to show. The order of the checks after the
 * loop decides which complaint wins when several apply.
 */
#include "cli/cli_args.h"

#include <string_view>

namespace qy::ui::cli {
namespace {

// One row of the command table; least and most are both inclusive.
struct Known {
  std::string_view name;
  Op op;
  std::size_t least;  // arguments
  std::size_t most;
};

// A ceiling for companion, whose words are otherwise unlimited; the other commands take none or
// exactly one.
constexpr std::size_t kMany = 1000;

constexpr Known kCommands[] = {
    {"status", Op::status, 0, 0},       {"connect", Op::connect, 0, 0},
    {"disconnect", Op::disconnect, 0, 0}, {"check", Op::check, 0, 0},
    {"exits", Op::exits, 0, 0},         {"choose", Op::choose, 1, 1},
    {"strict", Op::strict, 1, 1},       {"sign-in", Op::signIn, 0, 0},
    {"walk-away", Op::walkAway, 0, 0},  {"companion", Op::companion, 1, kMany},
    {"renew", Op::renew, 0, 0},
};

// Every other field keeps its default, so json is false here even if --json was given.
Command usage(std::string error) {
  Command c;
  c.op = Op::usage;
  c.error = std::move(error);
  return c;
}

}  // namespace

Command parse(const std::vector<std::string>& words) {
  // A default Command has Op::window, so no words at all opens the window.
  if (words.empty()) return {};
  bool json = false;
  bool yes = false;
  bool help = false;
  bool version = false;
  std::string unknownOption;
  std::vector<std::string> rest;
  bool optionsEnded = false;
  for (const std::string& word : words) {
    // An empty word and a lone "-" count as arguments. After "--" everything does: companion -- -h
    // leaves "companion" and "-h", and a second "--" would be kept as a word.
    if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
      rest.push_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else if (word == "--json") {
      json = true;
    } else if (word == "--yes" || word == "-y") {
      yes = true;
    } else if (word == "--help" || word == "-h") {
      help = true;
    } else if (word == "--version") {
      version = true;
    } else if (unknownOption.empty()) {
      // Only the first unknown option is kept, for the message.
      unknownOption = word;
    }
  }
  // Tested after the loop and before everything else, so "choose --help" shows the help although
  // the id is lacking. Help also wins over --version.
  if (help) return Command{Op::help, {}, false, false, {}};
  if (version) return Command{Op::version, {}, false, false, {}};
  // An unknown option is named: options are never secrets. Arguments are not repeated
  // back, since someone may have typed a key where it does not belong.
  if (!unknownOption.empty()) return usage("there is no option " + unknownOption);
  // Reached when options stand alone: --json without a command is an error and does not open the
  // window.
  if (rest.empty()) return usage("a command is needed");
  // Copied out, since the erase below removes the element it came from.
  const std::string name = rest.front();
  rest.erase(rest.begin());
  for (const Known& known : kCommands) {
    if (known.name != name) continue;
    const std::string what(known.name);
    // Comes before the general count check so that a key typed as an argument gets this advice,
    // and the message does not repeat it.
    if (known.op == Op::signIn && !rest.empty()) {
      return usage("sign-in reads the key from standard input, never from the command line");
    }
    // Only choose, strict and companion need an argument, so the last wording is companion's.
    if (rest.size() < known.least) {
      return usage(what + (known.op == Op::choose      ? " needs an exit id (see: quillory exits)"
                           : known.op == Op::strict    ? " needs on or off"
                                                       : " needs a line to say"));
    }
    if (rest.size() > known.most) {
      return usage(what + (known.most == 0 ? " takes no arguments" : " takes one argument"));
    }
    // front() is there because the count checks above have left exactly one argument. The match is
    // exact: "On" is refused.
    if (known.op == Op::strict && rest.front() != "on" && rest.front() != "off") {
      return usage("strict takes on or off");
    }
    // Refused elsewhere, not ignored, so a misplaced --yes cannot pass unnoticed.
    if (yes && known.op != Op::walkAway) return usage("--yes belongs to walk-away only");
    Command c;
    c.op = known.op;
    c.args = std::move(rest);
    c.json = json;
    c.yes = yes;
    return c;
  }
  // help is not in the table, so it is caught here as a plain word; whatever follows it is
  // ignored.
  if (name == "help") return Command{Op::help, {}, false, false, {}};
  return usage("there is no command of that name");
}

const std::string& helpText() {
  // Built on the first call and then shared, so the returned reference stays good until the
  // program ends.
  static const std::string text =
      "Usage: quillory [COMMAND] [--json]\n"
      "\n"
      "With no command, opens the window, or brings the open one forward.\n"
      "\n"
      "Commands:\n"
      "  status             the tunnel, the chosen exit, strict blocking, sign-in,\n"
      "                     and what is missing\n"
      "  connect            switch the tunnel on\n"
      "  disconnect         switch the tunnel off\n"
      "  check              the leak check: where the internet sees this computer\n"
      "  exits              the exits on offer, the chosen one marked (chosen)\n"
      "  choose ID          come out at exit ID from the next connect\n"
      "  strict on|off      strict blocking\n"
      "  sign-in            read the account key, or the sign-in link, from standard input\n"
      "  walk-away [--yes]  delete the key and the place on the server at once, and take\n"
      "                     the tunnel down (asks first; --yes does not)\n"
      "  renew              renew a running tunnel whose key is from an earlier UTC day or\n"
      "                     whose place has ended (the open window does this by itself)\n"
      "  companion LINE...  say one line to the companion and print its reply\n"
      "\n"
      "Options:\n"
      "  --json      print the replies as JSON, the objects the window's page gets\n"
      "  --yes, -y   walk away without asking\n"
      "  --help, -h  this text\n"
      "  --version   the version\n"
      "  --keep      stay in the background only while a tunnel is on or a reminder is to\n"
      "              come (the login's autostart entry starts this)\n"
      "\n"
      "While the window is open, it carries out the commands. Otherwise the command does\n"
      "the work itself, and a window started meanwhile waits for it to end; a tunnel it\n"
      "leaves on is then kept current in the background, as with the window closed.\n"
      "\n"
      "Screen readers: the window's controls reach one with GTK 4.14 or later. With an\n"
      "older GTK (Debian 12 has 4.8), these commands do all that the window does, and\n"
      "each reply is said in words.\n"
      "\n"
      "Exit status: 0 done, 1 a failure, 2 a usage error, 3 something is missing.\n";
  return text;
}

}  // namespace qy::ui::cli
