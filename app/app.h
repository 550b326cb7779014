// The whole life of the program: start-up, the window's event loop, shutdown; or one
// command of the command line.
#pragma once

namespace qy::ui {

// 0 after the window was closed, or at once when the window of an earlier start was asked
// to come forward; 1 when it could not be opened.
int runApp();

// One command of the command line (argv[1] onwards); the exit status of cli::run.
int runCommandLine(int argc, char** argv);

}  // namespace qy::ui
