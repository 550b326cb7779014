#include "desktop/sky_view.h"

#include <sys/random.h>

#include <algorithm>
#include <vector>

#include <gtk/gtk.h>

#include "desktop/sky.h"

namespace qy::sky {

struct View::State {
  GtkWidget* widget = nullptr;
  Field field;
  int width = -1;  // the size the field was made for, in window pixels
  int height = -1;
  int scale = 0;
  std::vector<Dot> dots;
  bool on = false;
  bool still = false;
  bool started = false;
  guint tick = 0;   // a tick callback waiting for the next frame
  guint timer = 0;  // the wait until then
  gint64 origin = -1;     // the frame clock's time of the first tick, microseconds
  double drawAt = 0;      // the field's time of the next drawing, milliseconds
  double drawnAt = 0;     // and of the last
  double behind = 0;      // how far the field's time is behind the frame clock's
  std::uint64_t ticks = 0;
  std::uint64_t drawings = 0;
};

}  // namespace qy::sky

namespace {

using State = qy::sky::View::State;

// A window that draws the field under its content: the page's web view is its own child,
// as assistive technology expects, with nothing between them.
struct QySky {
  GtkWindow parent;
  State* state;
};
struct QySkyClass {
  GtkWindowClass parent;
};

G_DEFINE_TYPE(QySky, qy_sky, GTK_TYPE_WINDOW)

State& stateOf(GtkWidget* widget) { return *reinterpret_cast<QySky*>(widget)->state; }

std::uint64_t freshSeed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint64_t>(g_get_monotonic_time());
  }
  return seed;
}

// The field is drawn from GTK's frame clock, but the clock is not kept running between
// drawings: a frame clock that ticks sixty times a second costs a few percent of a core by
// itself. A timer wakes it a little before the next drawing is due, and the drawing goes
// with the next frame. The field keeps a time of its own that moves on by the frame's time
// but never by more than the gap, so no step is ever larger than the look allows, however
// late the frame: the stars drift a little slower on a machine too busy to keep up.
constexpr double kEarlyMs = 4;

void follow(State& s);

gboolean tick(GtkWidget* widget, GdkFrameClock* clock, gpointer) {
  State& s = stateOf(widget);
  ++s.ticks;
  s.tick = 0;
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  if (s.origin < 0) s.origin = now;
  const double t = static_cast<double>(now - s.origin) / 1000.0;
  s.drawAt = std::min(t - s.behind, s.drawnAt + qy::sky::gapMs());
  s.behind = t - s.drawAt;
  gtk_widget_queue_draw(widget);
  follow(s);
  return G_SOURCE_REMOVE;
}

gboolean due(gpointer widget) {
  State& s = stateOf(GTK_WIDGET(widget));
  s.timer = 0;
  if (s.tick == 0) s.tick = gtk_widget_add_tick_callback(s.widget, tick, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Keeps a drawing coming while the field moves and shows; stops everything otherwise.
void follow(State& s) {
  const bool moving = s.started && !s.still && gtk_widget_get_mapped(s.widget);
  if (!moving) {
    if (s.tick != 0) gtk_widget_remove_tick_callback(s.widget, s.tick);
    if (s.timer != 0) g_source_remove(s.timer);
    s.tick = 0;
    s.timer = 0;
    return;
  }
  if (s.tick != 0 || s.timer != 0) return;
  const double wait = qy::sky::gapMs() - kEarlyMs;
  s.timer = g_timeout_add(static_cast<guint>(wait), due, s.widget);
}

void animationsChanged(GObject* settings, GParamSpec*, gpointer widget) {
  State& s = stateOf(GTK_WIDGET(widget));
  gboolean animate = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animate, nullptr);
  s.still = !animate;
  follow(s);
  gtk_widget_queue_draw(s.widget);
}

void skyMap(GtkWidget* widget) {
  GTK_WIDGET_CLASS(qy_sky_parent_class)->map(widget);
  State& s = stateOf(widget);
  GtkSettings* settings = gtk_widget_get_settings(widget);
  g_signal_handlers_disconnect_by_func(settings, reinterpret_cast<gpointer>(animationsChanged), widget);
  g_signal_connect_object(settings, "notify::gtk-enable-animations", G_CALLBACK(animationsChanged),
                          widget, G_CONNECT_DEFAULT);
  gboolean animate = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animate, nullptr);
  s.still = !animate;
  follow(s);
}

void skyUnmap(GtkWidget* widget) {
  GTK_WIDGET_CLASS(qy_sky_parent_class)->unmap(widget);
  follow(stateOf(widget));
}

void drawField(State& s, GtkSnapshot* snapshot);

// Where the field goes: the content's area, so never over decorations the window draws
// itself (a Wayland title bar and its shadow); the whole window while it has no content.
graphene_rect_t contentArea(GtkWidget* window) {
  graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(gtk_widget_get_width(window)),
                                            static_cast<float>(gtk_widget_get_height(window)));
  GtkWidget* child = gtk_window_get_child(GTK_WINDOW(window));
  if (child && gtk_widget_get_visible(child)) {
    graphene_rect_t bounds;
    if (gtk_widget_compute_bounds(child, window, &bounds)) area = bounds;
  }
  return area;
}

void skySnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  State& s = stateOf(widget);
  if (s.started) drawField(s, snapshot);
  GTK_WIDGET_CLASS(qy_sky_parent_class)->snapshot(widget, snapshot);
}

void drawField(State& s, GtkSnapshot* snapshot) {
  const graphene_rect_t area = contentArea(s.widget);
  const int width = static_cast<int>(area.size.width);
  const int height = static_cast<int>(area.size.height);
  const int scale = gtk_widget_get_scale_factor(s.widget);
  if (width != s.width || height != s.height || scale != s.scale) {
    s.field = qy::sky::make(width, height, scale, freshSeed());
    s.width = width;
    s.height = height;
    s.scale = scale;
  }
  const double t = s.still ? 0 : s.drawAt;
  qy::sky::at(s.field, t, s.on, s.still, s.dots);
  s.drawnAt = s.drawAt;
  ++s.drawings;

  const GdkRGBA black{0, 0, 0, 1};
  gtk_snapshot_push_clip(snapshot, &area);
  gtk_snapshot_append_color(snapshot, &black, &area);
  gtk_snapshot_save(snapshot);
  const graphene_point_t corner = GRAPHENE_POINT_INIT(area.origin.x, area.origin.y);
  gtk_snapshot_translate(snapshot, &corner);
  // One colour node per star: GTK redraws only where nodes changed, so a drawing of the
  // field repaints the stars' squares and not the page over the whole window.
  const auto r = static_cast<float>(s.field.ratio);
  for (const qy::sky::Dot& dot : s.dots) {
    const GdkRGBA colour = dot.amber ? GdkRGBA{232 / 255.f, 176 / 255.f, 75 / 255.f, static_cast<float>(dot.alpha)}
                                     : GdkRGBA{238 / 255.f, 241 / 255.f, 251 / 255.f, static_cast<float>(dot.alpha)};
    const graphene_rect_t square = GRAPHENE_RECT_INIT(
        static_cast<float>(dot.x) / r, static_cast<float>(dot.y) / r, static_cast<float>(dot.side) / r,
        static_cast<float>(dot.side) / r);
    gtk_snapshot_append_color(snapshot, &colour, &square);
  }
  gtk_snapshot_restore(snapshot);
  gtk_snapshot_pop(snapshot);
}

void skyFinalize(GObject* object) {
  State* s = reinterpret_cast<QySky*>(object)->state;
  if (s->timer != 0) g_source_remove(s->timer);
  delete s;
  G_OBJECT_CLASS(qy_sky_parent_class)->finalize(object);
}

void qy_sky_class_init(QySkyClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->map = skyMap;
  widget->unmap = skyUnmap;
  widget->snapshot = skySnapshot;
  G_OBJECT_CLASS(klass)->finalize = skyFinalize;
}

void qy_sky_init(QySky* self) {
  self->state = new State;
  self->state->widget = GTK_WIDGET(self);
}

}  // namespace

namespace qy::sky {

View::View() {
  GtkWidget* widget = GTK_WIDGET(g_object_new(qy_sky_get_type(), nullptr));
  g_object_ref_sink(widget);
  state_ = &stateOf(widget);
}

View::~View() { g_object_unref(state_->widget); }

GtkWidget* View::widget() const { return state_->widget; }

void View::start() {
  if (state_->started) return;
  state_->started = true;
  follow(*state_);
  gtk_widget_queue_draw(state_->widget);
}

void View::setState(std::string_view state) {
  const bool on = state == "on";
  if (on == state_->on) return;
  state_->on = on;
  if (!state_->still) gtk_widget_queue_draw(state_->widget);
}

std::uint64_t View::ticks() const { return state_->ticks; }
std::uint64_t View::drawings() const { return state_->drawings; }

}  // namespace qy::sky
