// Carries out one command through the page's calls and says what came of it in the
// page's words. Where the calls run (in this process, or in the one that owns the stores)
// is the caller's affair.
#pragma once
#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli_args.h"

namespace qy::ui::cli {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kMissing = 3;

// One page call: its name and request text (the JSON array of its arguments) to the
// reply the page would get. Raises with a whole sentence when nobody can carry it out.
using Caller = std::function<nlohmann::json(const std::string& name, const std::string& request)>;

// The user's side of a terminal.
struct Terminal {
  // Whether standard input is a terminal a person types at.
  std::function<bool()> interactive;
  // Shows the prompt (on a terminal) and reads one line; on a terminal without echo.
  std::function<std::string(const std::string& prompt)> readLine;
  std::function<std::string(const std::string& prompt)> readSecret;
};

// The terminal of this process: standard input, prompts on standard error.
Terminal systemTerminal();

// Carries out a parsed command other than window. Returns the exit status. Nothing secret
// is ever written to out or err.
int run(const Command& command, const Caller& call, const Terminal& terminal,
        std::ostream& out, std::ostream& err);

// The version text of --version.
const std::string& versionText();

}  // namespace qy::ui::cli
