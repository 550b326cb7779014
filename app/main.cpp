// Quillory: one window over the tunnel, the account and the companion.
#include "app/app.h"

int main() { return qy::ui::runApp(); }
