// The star field in a real window under Xvfb with a window manager: it is drawn as often
// as its look needs and not on every frame, not at all while the window is minimised, and
// again once the window is back.
#include <gtest/gtest.h>

#include <memory>

#include <gtk/gtk.h>

#include "desktop/sky.h"
#include "desktop/sky_view.h"

namespace qy::sky {
namespace {

// Runs GTK's loop for a while.
void spin(int ms) {
  const gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

// Runs the loop until the condition holds or a generous deadline passes.
template <typename F>
bool spinUntil(F done, int ms = 10000) {
  const gint64 end = g_get_monotonic_time() + ms * 1000;
  while (!done() && g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return done();
}

bool minimised(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  return surface && (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

class SkyView : public testing::Test {
protected:
  void SetUp() override {
    if (!gtk_init_check()) GTEST_SKIP() << "no display";
    view = std::make_unique<View>();
    window = GTK_WINDOW(view->widget());
    gtk_window_set_default_size(window, 440, 680);
    view->start();
    gtk_window_present(window);
    ASSERT_TRUE(spinUntil([&] { return view->drawings() > 0; }));
  }
  void TearDown() override {
    if (window) gtk_window_destroy(window);
  }
  std::unique_ptr<View> view;
  GtkWindow* window = nullptr;
};

TEST_F(SkyView, DrawsAsOftenAsTheLookNeedsAndNoMore) {
  spin(300);
  const auto drawn = view->drawings();
  const auto ticks = view->ticks();
  spin(2000);
  const double perSecond = static_cast<double>(view->drawings() - drawn) / 2;
  // The look needs a drawing every gapMs() at the most: some 13 a second. A frame clock
  // left running would tick sixty times.
  EXPECT_GE(perSecond, 1000 / gapMs() * 0.8);
  EXPECT_LE(perSecond, 1000 / gapMs() * 1.6);
  EXPECT_LE(static_cast<double>(view->ticks() - ticks) / 2, 1000 / gapMs() * 1.6);
}

TEST_F(SkyView, NothingIsDrawnWhileMinimisedAndDrawingResumesAfter) {
  gtk_window_minimize(window);
  ASSERT_TRUE(spinUntil([&] { return minimised(window); })) << "the window manager did not minimise";
  spin(300);
  const auto drawn = view->drawings();
  const auto ticks = view->ticks();
  spin(1500);
  EXPECT_EQ(view->drawings(), drawn);
  EXPECT_EQ(view->ticks(), ticks);

  gtk_window_unminimize(window);
  gtk_window_present(window);
  EXPECT_TRUE(spinUntil([&] { return view->drawings() > drawn + 5; }));
}

TEST_F(SkyView, StillWithoutAnimations) {
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  spin(300);
  const auto drawn = view->drawings();
  view->setState("on");  // a still field keeps what it drew
  spin(1000);
  EXPECT_EQ(view->drawings(), drawn);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  EXPECT_TRUE(spinUntil([&] { return view->drawings() > drawn + 5; }));
}

}  // namespace
}  // namespace qy::sky
