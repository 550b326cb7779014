// Reminders as desktop notifications, through the freedesktop Notifications service on the
// session bus: the way a reminder reaches the user where the window cannot raise itself.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qy::ui {

class Notifier {
public:
  // Runs on the event-loop thread when the user picks a notification's default action,
  // with the activation token the server handed over (empty when none came).
  using Activate = std::function<void(const std::string& token)>;

  explicit Notifier(Activate activate);
  ~Notifier();  // event-loop thread; nothing is called back afterwards
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread, never waits: one notification per text, sent from the event loop. Without
  // a session bus or a notification server the texts are dropped silently.
  void post(const std::vector<std::string>& texts);

  struct State;  // shared with the bus's callbacks, which may outlive the notifier

private:
  std::shared_ptr<State> state_;
};


}  // namespace qy::ui
