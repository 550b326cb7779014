// What the binding frame and the reminder ticker ask of a window. The program's is the
// desktop's Window; tests drive the same frame and ticker through a fake.
#pragma once
#include <functional>
#include <string>

namespace qy::ui {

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

}  // namespace qy::ui
