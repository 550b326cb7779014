#include "app/window.h"
#include "app/render.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

namespace qy::ui {
namespace {

void arrive(const char* id, const char* request, void* arg) {
  (*static_cast<Surface::Call*>(arg))(id ? id : "", request ? request : "");
}

void runTask(webview_t, void* arg) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(arg));
  (*task)();
}

GtkWindow* gtkWindow(webview_t view) {
  void* window = webview_get_window(view);
  return window ? GTK_WINDOW(window) : nullptr;
}

#ifdef GDK_WINDOWING_X11
// The window's X11 connection and id, once it has an X11 surface; empty on any other display.
struct X11Window {
  Display* display = nullptr;
  ::Window id = None;
};

X11Window x11Window(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return {};
  // GTK 4.18 deprecates its X11 interface and offers nothing in its place (it goes with the
  // X11 back end in GTK 5); these two calls are the only way to the ids the window manager's
  // requests name, on GTK 4.8 as on 4.18.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return {gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
          gdk_x11_surface_get_xid(surface)};
  G_GNUC_END_IGNORE_DEPRECATIONS
}

long xatom(const X11Window& w, const char* name) {
  return static_cast<long>(XInternAtom(w.display, name, False));
}

// One request about the window to the window manager: an EWMH client message to the root.
void askManager(const X11Window& w, const char* type, long l0, long l1, long l2, long l3) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w.id;
  event.xclient.message_type = static_cast<Atom>(xatom(w, type));
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  XSendEvent(w.display, DefaultRootWindow(w.display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(w.display);
}
#endif

// GTK 4 has no keep-above of its own. On X11 the window manager is asked through the
// _NET_WM_STATE client message; Wayland allows nothing of the kind, so there it is a no-op.
void keepAbove(GtkWindow* window, bool above) {
#ifdef GDK_WINDOWING_X11
  if (const X11Window w = x11Window(window); w.display) {
    // _NET_WM_STATE_ADD or _REMOVE, from an ordinary application.
    askManager(w, "_NET_WM_STATE", above ? 1 : 0, xatom(w, "_NET_WM_STATE_ABOVE"), 0, 1);
  }
#else
  (void)window;
  (void)above;
#endif
}

// Restores the window from being minimised and raises it over the others without
// activating it: the keyboard focus stays where the user has it, so keys typed elsewhere
// (a password) never land in the page. gtk_window_present asks for activation, and so
// does mapping a minimised window (openbox gives it the focus), so on X11 the window
// manager is asked the way a pager asks: drop the hidden state, restack on top.
void comeForward(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (const X11Window w = x11Window(window); w.display) {
    askManager(w, "_NET_WM_STATE", 0, xatom(w, "_NET_WM_STATE_HIDDEN"), 0, 1);
    // Source 2: the user's own doing (they set the reminder, or started the program again);
    // window managers ignore a restack from an ordinary application.
    askManager(w, "_NET_RESTACK_WINDOW", 2, None, Above, 0);
    // Managers without _NET_RESTACK_WINDOW take a plain raise as a restack request.
    XRaiseWindow(w.display, w.id);
    XFlush(w.display);
    return;
  }
#endif
  // Elsewhere (Wayland) a window comes forward only with an activation token; without
  // one, restoring is all GTK asks, and the compositor decides.
  gtk_window_unminimize(window);
}

// The library makes its web view with WebKit's default network session, which keeps
// website data (an HTTP cache, HSTS, storage) under ~/.cache/webkitgtk and
// ~/.local/share/webkitgtk, and the session is chosen only when a view is constructed. So
// the web view's constructor is wrapped: a view made without a session of its own gets
// one ephemeral session, which keeps everything in memory. The page loads nothing from
// outside and stores nothing, so it loses nothing by it.
using Constructor = GObject* (*)(GType, guint, GObjectConstructParam*);
Constructor viewConstructor = nullptr;

GObject* constructEphemeral(GType type, guint count, GObjectConstructParam* params) {
  static WebKitNetworkSession* const session = webkit_network_session_new_ephemeral();
  GValue value = G_VALUE_INIT;
  g_value_init(&value, WEBKIT_TYPE_NETWORK_SESSION);
  g_value_set_object(&value, session);
  // GObject hands unset construct properties over with their default values, which must
  // not be written to: the one of the session is replaced in a copy of the list.
  std::vector<GObjectConstructParam> own(params, params + count);
  for (GObjectConstructParam& param : own) {
    if (std::strcmp(param.pspec->name, "network-session") == 0 &&
        !g_value_get_object(param.value)) {
      param.value = &value;
    }
  }
  GObject* view = viewConstructor(type, count, own.data());
  g_value_unset(&value);
  return view;
}

void keepNoWebsiteData() {
  if (viewConstructor) {
    return;
  }
  // The class stays referenced for the life of the process, so the wrapper stays in place.
  auto* viewClass = static_cast<GObjectClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  viewConstructor = viewClass->constructor;
  viewClass->constructor = constructEphemeral;
}

}  // namespace

void prepareWebViews() {
  // How the window draws (compositing, GTK's renderer) is read when the web view is made.
  applyRendering(chooseRendering(thisMachine()));
  keepNoWebsiteData();
}

webview_t Window::create() {
  // The library makes the window itself; GTK names it after the program (WM_CLASS on X11),
  // which is how docks and launchers match it to the desktop entry and its icon.
  g_set_prgname("quillory");
  g_set_application_name("Quillory");
  prepareWebViews();
  return webview_create(0, nullptr);
}

Window::Window() : view_(create()) {
  if (!view_) {
    throw std::runtime_error("no display could be opened");
  }
}

Window::~Window() {
  // Replies and reminders still queued for the loop run now, while the web view lives:
  // the library would run them while destroying, after it has let the view go.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  webview_destroy(view_);
}

void Window::setTitle(const std::string& title) { webview_set_title(view_, title.c_str()); }

void Window::setSize(int width, int height, webview_hint_t hint) {
  webview_set_size(view_, width, height, hint);
}

void Window::setHtml(const std::string& html) { webview_set_html(view_, html.c_str()); }

void Window::run() { webview_run(view_); }

void Window::bind(const std::string& name, Call call) {
  calls_.push_back(std::move(call));
  webview_bind(view_, name.c_str(), arrive, &calls_.back());
}

void Window::resolve(const std::string& id, const std::string& reply) {
  webview_return(view_, id.c_str(), 0, reply.c_str());
}

void Window::dispatch(std::function<void()> task) {
  webview_dispatch(view_, runTask, new std::function<void()>(std::move(task)));
}

void Window::eval(const std::string& script) { webview_eval(view_, script.c_str()); }

void Window::raise() {
  GtkWindow* window = gtkWindow(view_);
  if (!window) {
    return;
  }
  keepAbove(window, true);
  comeForward(window);
}

void Window::bringForward(const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
  // Wayland lets a window come forward only with an activation token from what the user
  // acted on (a launcher, a notification); GTK hands it to the compositor on present.
  // Without one the desktop at most tells the user that the program wants attention.
  if (GtkWindow* window = gtkWindow(view_);
      window && GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    if (!token.empty()) {
      gtk_window_set_startup_id(window, token.c_str());
    }
    gtk_window_unminimize(window);
    gtk_window_present(window);
    return;
  }
#endif
  (void)token;  // X11 has no activation tokens; coming forward needs none
  if (GtkWindow* window = gtkWindow(view_)) {
    comeForward(window);
  }
}

void Window::settle() {
  if (GtkWindow* window = gtkWindow(view_)) {
    keepAbove(window, false);
  }
}

}  // namespace qy::ui
