// The whole life of the program: start-up, the window's event loop, shutdown.
#pragma once

namespace qy::ui {

// 0 after the window was closed, 1 when it could not be opened.
int runApp();

}  // namespace qy::ui
