// Start-up in the order the bindings need, the event loop, and shutdown in reverse.
#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/assemble.h"
#include "app/companion_bindings.h"
#include "app/frame.h"
#include "app/notify.h"
#include "app/ticker.h"
#include "app/window.h"
#include "companion/companion.h"
#include "service/http.h"
#include "storage/bead.h"
#include "tunnel/tunnel.h"
#ifdef QY_HAVE_CONNECTION_BINDINGS
#include "app/connection_bindings.h"
#include "engine/engine.h"
#endif

#ifndef QY_API_BASE
#error "QY_API_BASE must name the service's API base URL"
#endif

namespace qy::ui {
namespace {

const std::string kApiBase = QY_API_BASE;

// The long-lived objects of the bindings, created in this order and destroyed in the
// reverse one; the process-wide tunnel is only referred to.
struct Kept {
  Bead mainStore;
  Tunnel& tunnel = systemTunnel();
#ifdef QY_HAVE_CONNECTION_BINDINGS
  Engine engine{mainStore, tunnel, kApiBase};
#endif
  Bead companionStore{Bead::dataDir() / "companion"};
  companion::Desk desk{companionStore};
  std::mutex bindingMutex;
};

}  // namespace

int runApp() {
  // Before the window exists nothing is guarded by design; a store that cannot be opened
  // still gets one line rather than an abort.
  std::unique_ptr<Kept> kept;
  try {
    kept = std::make_unique<Kept>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not start: %s\n", e.what());
    return 1;
  }

  std::unique_ptr<Window> window;
  try {
    window = std::make_unique<Window>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillory could not open its window: %s\n", e.what());
    return 1;  // the stores close unchanged
  }
  window->setTitle("Quillory");
  window->setSize(440, 680, WEBVIEW_HINT_NONE);
  window->setSize(360, 560, WEBVIEW_HINT_MIN);

  Frame frame(*window, kept->bindingMutex);
#ifdef QY_HAVE_CONNECTION_BINDINGS
  const Connection connection{kept->engine, kept->tunnel, kept->companionStore};
  for (auto& named : connectionBindings(connection)) {
    frame.bindThreaded(named.name, named.body);
  }
#endif
  TickerFlags flags;
  const Companion companion{kept->desk, kept->tunnel, flags.pageListening};
  for (auto& [name, body] : companionBindings(companion)) {
    frame.bindThreaded(name, body);
  }
  frame.bindUnlocked("qy_ask",
                     [](const std::string& request) { return ask(kApiBase, http::call, request); });
  frame.bindSync("qy_settle", [w = window.get()](const std::string&) {
    w->settle();
    return nlohmann::json(nullptr);
  });

  // Where the window cannot come forward by itself (Wayland), due reminders also go out as
  // desktop notifications; picking one brings the window forward.
  std::unique_ptr<Notifier> notifier;
  if (waylandDisplay()) {
    notifier = std::make_unique<Notifier>(
        [w = window.get()](const std::string& token) { w->bringForward(token); });
  }
  Ticker ticker(
      flags, kept->bindingMutex,
      [desk = &kept->desk, n = notifier.get()](std::int64_t now) {
        std::vector<std::string> texts = desk->due(now);
        if (n) {
          n->post(texts);  // never waits
        }
        return texts;
      },
      *window);
  ticker.start();

#ifdef QY_HAVE_CONNECTION_BINDINGS
  const NamedBody open = openBinding(connection);
  frame.bindSync(open.name, open.body);
#endif

  window->setHtml(page());
  window->run();

  ticker.stop();
  notifier.reset();
  const std::size_t stillRunning = frame.close();
  window.reset();
  if (stillRunning > 0) {
    // A worker still uses the stores, the engine or the lock: they stay alive, and the
    // process ends here, before exit handlers could tear down what the worker stands on.
    kept.release();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace qy::ui
