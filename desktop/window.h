// The one window, on GTK 4 and WebKitGTK: the page in a web view over the star field, the
// page's calls carried as script messages, and the platform's quirks in one place.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "app/surface.h"

namespace qy::ui {

enum class SizeHint {
  none,     // the initial size; the window stays resizable
  minimum,  // the window cannot be made smaller
};

// Before a web view is made: how it draws, chosen for this machine. Window does it itself;
// the benchmarks' empty window is a Window too.
void prepareWebViews();

class Window final : public Surface {
public:
  // Raises std::runtime_error when no window can be made.
  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void setTitle(const std::string& title);
  void setSize(int width, int height, SizeHint hint);
  // The page, once; a binding made later is there from the page's next load.
  void setHtml(const std::string& html);
  // Returns when the user has closed the window, or close() was called.
  void run();
  // Event-loop thread: hides the window and lets run() return, as the user's closing does.
  void close();

  // The page sees each name as a function on its global object that takes any JSON
  // arguments and returns a promise; the request is the JSON array of the arguments.
  void bind(const std::string& name, Call call) override;
  // The reply reaches the page as a JSON value, never as script. Replies for a page that
  // has gone, or ids never given, are dropped.
  void resolve(const std::string& id, const std::string& reply) override;
  void dispatch(std::function<void()> task) override;
  void eval(const std::string& script) override;
  void raise() override;
  void settle() override;
  // Event-loop thread. Restores from minimised and brings the window to the front without
  // keeping it above; `token` is an activation token a launcher handed a second start
  // (empty when none came).
  void bringForward(const std::string& token);

  struct Core;

private:
  std::shared_ptr<Core> core_;  // shared with replies and tasks still on their way
};

// Whether the window's display is a Wayland one. Event-loop thread, once the window exists.
bool waylandDisplay();

}  // namespace qy::ui
