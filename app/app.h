// The whole life of the program: start-up, the window's event loop, shutdown; or one
// command of the command line.
#pragma once

namespace qy::ui {

// 0 after the window was closed, or at once when the window of an earlier start was asked
// to come forward; 1 when it could not be opened.
int runApp();

// The program started as the stores' owner without the command line: "--keep" alone (the
// login's start: stays only while a tunnel is on or a reminder is to come), or either of
// "--keep" and "--window" with "--lock-fd N", the ownership handed over through an exec.
bool isOwnerStart(const char* word);
int runOwnerStart(int argc, char** argv);

// One command of the command line (argv[1] onwards); the exit status of cli::run.
int runCommandLine(int argc, char** argv);

}  // namespace qy::ui
