// The command line's words, as a table.
#include "cli/cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qy::ui::cli {
namespace {

// One command line and what parse() must make of it. The words leave out the program's name, so an
// empty list is the bare program, which opens the window. In usage rows only op and error are
// compared; the other fields are fillers.
struct Row {
  std::vector<std::string> words;
  Op op;
  std::vector<std::string> args;
  bool json;
  bool yes;
  std::string error;  // for usage errors: a part of the message
};

TEST(CliArgs, Table) {
  // Options may stand before or after the command. A bare -- ends them: in the companion row that
  // has it, --json after it becomes part of the line and json stays false. A single - is an
  // ordinary word.
  const Row rows[] = {
      {{}, Op::window, {}, false, false, ""},
      {{"status"}, Op::status, {}, false, false, ""},
      {{"status", "--json"}, Op::status, {}, true, false, ""},
      {{"--json", "status"}, Op::status, {}, true, false, ""},
      {{"connect"}, Op::connect, {}, false, false, ""},
      {{"disconnect", "--json"}, Op::disconnect, {}, true, false, ""},
      {{"check", "--json"}, Op::check, {}, true, false, ""},
      {{"exits"}, Op::exits, {}, false, false, ""},
      {{"choose", "se-1"}, Op::choose, {"se-1"}, false, false, ""},
      {{"strict", "on"}, Op::strict, {"on"}, false, false, ""},
      {{"strict", "off", "--json"}, Op::strict, {"off"}, true, false, ""},
      {{"sign-in"}, Op::signIn, {}, false, false, ""},
      {{"walk-away"}, Op::walkAway, {}, false, false, ""},
      {{"walk-away", "--yes"}, Op::walkAway, {}, false, true, ""},
      {{"-y", "walk-away", "--json"}, Op::walkAway, {}, true, true, ""},
      {{"companion", "remind", "me", "at", "5"}, Op::companion, {"remind", "me", "at", "5"}, false, false, ""},
      {{"companion", "--", "-3", "degrees", "--json"}, Op::companion, {"-3", "degrees", "--json"}, false, false, ""},
      {{"companion", "-"}, Op::companion, {"-"}, false, false, ""},
      // Help and version win over everything, mistakes included.
      {{"--help"}, Op::help, {}, false, false, ""},
      {{"-h"}, Op::help, {}, false, false, ""},
      {{"help"}, Op::help, {}, false, false, ""},
      {{"connect", "--help"}, Op::help, {}, false, false, ""},
      {{"bogus", "--nope", "--help"}, Op::help, {}, false, false, ""},
      {{"--version"}, Op::version, {}, false, false, ""},
      {{"status", "--version"}, Op::version, {}, false, false, ""},
      // Usage errors.
      {{"--json"}, Op::usage, {}, false, false, "a command is needed"},
      {{"bogus"}, Op::usage, {}, false, false, "no command"},
      {{"Status"}, Op::usage, {}, false, false, "no command"},
      {{"status", "now"}, Op::usage, {}, false, false, "status takes no arguments"},
      {{"connect", "--force"}, Op::usage, {}, false, false, "no option --force"},
      {{"choose"}, Op::usage, {}, false, false, "choose needs an exit id"},
      {{"choose", "a", "b"}, Op::usage, {}, false, false, "choose takes one argument"},
      {{"strict"}, Op::usage, {}, false, false, "strict needs on or off"},
      {{"strict", "yes"}, Op::usage, {}, false, false, "strict takes on or off"},
      {{"strict", "ON"}, Op::usage, {}, false, false, "strict takes on or off"},
      {{"companion"}, Op::usage, {}, false, false, "companion needs a line"},
      {{"status", "--yes"}, Op::usage, {}, false, false, "--yes belongs to walk-away"},
      {{"sign-in", "--", "0123"}, Op::usage, {}, false, false, "standard input"},
  };
  for (const Row& row : rows) {
    std::string shown;
    // Brackets keep the word boundaries visible in a failure, as in [strict][off][--json].
    for (const auto& w : row.words) shown += "[" + w + "]";
    const Command c = parse(row.words);
    EXPECT_EQ(c.op, row.op) << shown;
    if (row.op == Op::usage) {
      // Only a part of the message is matched, so its wording can change around that part.
      EXPECT_NE(c.error.find(row.error), std::string::npos) << shown << ": " << c.error;
      continue;
    }
    EXPECT_EQ(c.args, row.args) << shown;
    EXPECT_EQ(c.json, row.json) << shown;
    EXPECT_EQ(c.yes, row.yes) << shown;
  }
}

// Messages may quote a mistyped option, as with --force above, but a sign-in key put on the
// command line must not be echoed to the terminal or a log. So wherever an argument is refused,
// the message has to do without its text.
TEST(CliArgs, AKeyGivenAsAnArgumentIsNeverRepeated) {
  const std::string key(64, 'a');
  // The key is tried as an argument to sign-in, as the command itself, as an extra word, twice
  // over for choose, and as a bad value for strict, since each is refused for a different reason.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"sign-in", key}, {key}, {"status", key}, {"choose", key, key}, {"strict", key}}) {
    const Command c = parse(words);
    // ASSERT, because a line that parsed well might carry no message, and the search below would
    // then pass without testing anything.
    ASSERT_EQ(c.op, Op::usage);
    EXPECT_EQ(c.error.find(key), std::string::npos) << c.error;
  }
}

TEST(CliArgs, HelpNamesEveryCommand) {
  // A new command or option needs its entry here as well as in the help. Those with an argument
  // are listed together with its placeholder, so choose ID fails if the help names choose alone.
  for (const char* name : {"status", "connect", "disconnect", "check", "exits", "choose ID",
                           "strict on|off", "sign-in", "walk-away", "--yes", "companion LINE",
                           "--json", "--version", "Exit status"}) {
    EXPECT_NE(helpText().find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qy::ui::cli
