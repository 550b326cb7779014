// The one window: a thin layer over the webview library with the platform quirks in one place.
#pragma once
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "app/webview.h"

namespace qy::ui {

// What the binding frame and the reminder ticker ask of a window. The program's is Window;
// tests drive the same frame and ticker through a fake.
class Surface {
public:
  // A page call arriving on the event-loop thread: call id and request text.
  using Call = std::function<void(const std::string& id, const std::string& request)>;

  virtual ~Surface() = default;
  virtual void bind(const std::string& name, Call call) = 0;
  // Any thread; the reply is JSON text.
  virtual void resolve(const std::string& id, const std::string& reply) = 0;
  // Any thread; the task runs later on the event-loop thread.
  virtual void dispatch(std::function<void()> task) = 0;
  // The rest only on the event-loop thread.
  virtual void eval(const std::string& script) = 0;
  // Floats above other windows, restores from minimised and brings to the front.
  virtual void raise() = 0;
  // Back to the ordinary level.
  virtual void settle() = 0;
};

// Before a web view is made: how it draws, chosen for this machine, and its website data
// kept in memory only. Window does it itself; the benchmarks' empty window calls it so that
// it is set up as the program's is.
void prepareWebViews();

class Window final : public Surface {
public:
  // Raises std::runtime_error when no window can be made.
  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void setTitle(const std::string& title);
  void setSize(int width, int height, webview_hint_t hint);
  void setHtml(const std::string& html);
  // Returns when the user has closed the window.
  void run();

  void bind(const std::string& name, Call call) override;
  void resolve(const std::string& id, const std::string& reply) override;
  void dispatch(std::function<void()> task) override;
  void eval(const std::string& script) override;
  void raise() override;
  void settle() override;
  // Event-loop thread. Restores from minimised and brings the window to the front without
  // keeping it above; `token` is an activation token a launcher handed a second start
  // (empty when none came).
  void bringForward(const std::string& token);

private:
  static webview_t create();

  webview_t view_;
  std::list<Call> calls_;  // the library keeps pointers to these
};

}  // namespace qy::ui
