// The command line's words turned into one command, or a usage error. Knows nothing of
// what the commands do.
#pragma once
#include <string>
#include <vector>

namespace qy::ui::cli {

enum class Op {
  window,  // no arguments: open the window
  help,
  version,
  status,
  connect,
  disconnect,
  check,
  exits,
  choose,      // args: the exit id
  strict,      // args: "on" or "off"
  signIn,      // the key comes from standard input, never from here
  walkAway,
  renew,       // a running tunnel's renewal, when one is due
  companion,   // args: the line's words
  usage,       // error holds what was wrong
};

struct Command {
  Op op = Op::window;
  std::vector<std::string> args;
  bool json = false;
  bool yes = false;
  std::string error;  // for Op::usage: a short sentence without the program's name
};

// The words after the program's name. Options may stand anywhere; "--" ends them, so a
// companion line may begin with "-". --help and --version win over everything else.
Command parse(const std::vector<std::string>& words);

// The text of --help.
const std::string& helpText();

}  // namespace qy::ui::cli
