// Quillory: one window over the tunnel, the account and the companion; with a command,
// that one thing done on the same engine.
#include "app/app.h"

int main(int argc, char** argv) {
  if (argc > 1 && qy::ui::isOwnerStart(argv[1])) return qy::ui::runOwnerStart(argc, argv);
  return argc > 1 ? qy::ui::runCommandLine(argc, argv) : qy::ui::runApp();
}
