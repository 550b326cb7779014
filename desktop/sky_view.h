// The star field, drawn by a window under its content (a transparent web view), so that the
// page's own process paints only when the page changes.
#pragma once
#include <cstdint>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace qy::sky {

class View {
public:
  View();
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The window (a GtkWindow) that draws the field; the View holds a reference to it.
  GtkWidget* widget() const;
  // Nothing is drawn before: the window shows its theme's background until the page is
  // there, and then the field with the page over it.
  void start();
  // The page's state; near stars are amber while it is "on". A moving field shows the
  // change at its next drawing; a still one keeps what it drew.
  void setState(std::string_view state);

  // For tests: frame-clock ticks seen and drawings made so far.
  std::uint64_t ticks() const;
  std::uint64_t drawings() const;

  struct State;

private:
  State* state_;  // lives as long as the widget
};

}  // namespace qy::sky
