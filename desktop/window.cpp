#include "desktop/window.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include <gtk/gtk.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

#include "desktop/render.h"
#include "desktop/sky_view.h"

namespace qy::ui {

struct Window::Core {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<sky::View> sky;
  std::map<std::string, Call> calls;
  // Calls waiting for their reply, by id: the reply and the script context to make it in.
  struct Waiting {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::map<std::string, Waiting> waiting;
  std::uint64_t nextId = 0;
  std::string html;
  int loads = 0;  // navigations of the main frame still allowed: one per setHtml
  bool closed = false;
  bool alive = true;

  void answer(const std::string& id, const std::string& text) {
    const auto found = waiting.find(id);
    if (found == waiting.end()) return;
    const Waiting w = found->second;
    waiting.erase(found);
    // Parsed as JSON into a value of the page's: data, never run.
    JSCValue* value = jsc_value_new_from_json(w.context, text.c_str());
    if (!value || jsc_context_get_exception(w.context)) {
      jsc_context_clear_exception(w.context);
      g_clear_object(&value);
      value = jsc_value_new_null(w.context);
    }
    webkit_script_message_reply_return_value(w.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(w.reply);
    g_object_unref(w.context);
  }

  void dropWaiting() {
    for (auto& [id, w] : waiting) {
      webkit_script_message_reply_return_error_message(w.reply, "the window has closed");
      webkit_script_message_reply_unref(w.reply);
      g_object_unref(w.context);
    }
    waiting.clear();
  }
};

namespace {

using Core = Window::Core;

// Work for the event-loop thread that must not outlive the window's core.
struct Later {
  std::weak_ptr<Core> core;
  std::function<void(Core&)> work;
};

gboolean runLater(gpointer data) {
  auto* later = static_cast<Later*>(data);
  if (const std::shared_ptr<Core> core = later->core.lock(); core && core->alive) {
    later->work(*core);
  }
  return G_SOURCE_REMOVE;
}

void dropLater(gpointer data) { delete static_cast<Later*>(data); }

void later(const std::shared_ptr<Core>& core, std::function<void(Core&)> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runLater, new Later{core, std::move(work)}, dropLater);
}

std::string stringAt(JSCValue* array, guint index) {
  JSCValue* item = jsc_value_object_get_property_at_index(array, index);
  std::string text;
  if (item && jsc_value_is_string(item)) {
    char* raw = jsc_value_to_string(item);
    text = raw ? raw : "";
    g_free(raw);
  }
  g_clear_object(&item);
  return text;
}

// window.webkit.messageHandlers.qy.postMessage([name, JSON text of the arguments]).
gboolean arrive(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                gpointer data) {
  Core& core = *static_cast<Core*>(data);
  const std::string name = jsc_value_is_array(value) ? stringAt(value, 0) : "";
  const auto found = core.calls.find(name);
  if (found == core.calls.end()) {
    webkit_script_message_reply_return_error_message(reply, "no such call");
    return TRUE;
  }
  const std::string request = stringAt(value, 1);
  const std::string id = std::to_string(++core.nextId);
  core.waiting[id] = {webkit_script_message_reply_ref(reply),
                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  found->second(id, request.empty() ? "[]" : request);
  return TRUE;
}

// GTK 4.14 and later say a text to assistive technology for a widget
// (gtk_accessible_announce). Looked up at run time, so that one build serves GTK 4.8 too,
// where the page's objects do not reach the desktop's tree at all and nothing is said.
struct Announcer {
  void (*announce)(GtkAccessible*, const char*, int) = nullptr;
  GtkATContext* (*context)(GtkAccessible*) = nullptr;  // gtk_accessible_get_at_context, 4.10
  explicit operator bool() const { return announce && context; }
};
template <typename F> void lookUp(F& f, const char* name) {
  void* symbol = dlsym(RTLD_DEFAULT, name);
  static_assert(sizeof symbol == sizeof f);
  std::memcpy(&f, &symbol, sizeof f);
}
const Announcer& announcer() {
  static const Announcer found = [] {
    Announcer a;
    lookUp(a.announce, "gtk_accessible_announce");
    lookUp(a.context, "gtk_accessible_get_at_context");
    return a;
  }();
  return found;
}
constexpr int kPolite = 1;  // GTK_ACCESSIBLE_ANNOUNCEMENT_PRIORITY_MEDIUM

// Only an AT-SPI context can say anything: without an accessibility bus GTK falls back to
// a context whose announce is missing, and GTK 4.18 calls it all the same (a crash).
bool canAnnounce(GtkAccessible* accessible) {
  GtkATContext* context = announcer().context(accessible);
  if (!context) return false;
  const bool atspi = std::strcmp(G_OBJECT_TYPE_NAME(context), "GtkAtSpiContext") == 0;
  g_object_unref(context);
  return atspi;
}

void announce(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (!core.view || !jsc_value_is_string(value)) return;
  GtkAccessible* view = GTK_ACCESSIBLE(core.view);
  char* text = jsc_value_to_string(value);
  if (text && text[0] != '\0' && canAnnounce(view)) announcer().announce(view, text, kPolite);
  g_free(text);
}

void skyState(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (!core.sky || !jsc_value_is_string(value)) return;
  char* state = jsc_value_to_string(value);
  core.sky->setState(state ? state : "");
  g_free(state);
}

// The page stays the page: its own load is the one navigation allowed; links, forms,
// window.open, a dropped file and script all stay where they are. The two addresses the page
// opens go to the desktop's opener through its own binding.
gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (core.loads > 0 && uri && g_str_equal(uri, "about:blank") &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
      --core.loads;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // a response to the allowed load: WebKit's own decision
}

// Nothing the page asks of the system is granted: no notifications, media, location.
gboolean deny(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Only the editing entries stay: nothing in the menu loads, opens, saves or inspects.
gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE shows nothing at all
}

// A web process that died leaves a blank window: the page is loaded again.
void webProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || core.html.empty() || core.closed) return;
  core.dropWaiting();
  ++core.loads;
  webkit_web_view_load_html(view, core.html.c_str(), nullptr);
}

// The field and the page show together: the field starts once the page has loaded.
void pageLoaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !core.sky) return;
  gtk_widget_add_css_class(GTK_WIDGET(core.window), "quillory");
  core.sky->start();
}

gboolean closeRequest(GtkWindow* window, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  core.closed = true;
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  return TRUE;  // the window is destroyed with the Window, not by GTK now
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

// Each bound name as a function on the page's global object, there before the page's own
// script runs.
std::string bindingScript(const std::string& name) {
  return "(() => { const post = window.webkit.messageHandlers.qy;\n"
         "window." + name + " = (...args) => post.postMessage([\"" + name +
         "\", JSON.stringify(args)]); })();";
}

bool plainName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!g_ascii_isalnum(c) && c != '_') return false;
  }
  return !g_ascii_isdigit(name[0]);
}

}  // namespace

void prepareWebViews() {
  // How the window draws (compositing, GTK's renderer) is read when the web view is made.
  applyRendering(chooseRendering(thisMachine()));
}

Window::Window() : core_(std::make_shared<Core>()) {
  // GTK names the window after the program (WM_CLASS on X11, the app id on Wayland), which
  // is how docks and launchers match it to the desktop entry and its icon.
  g_set_prgname("quillory");
  g_set_application_name("Quillory");
  prepareWebViews();
  if (!gtk_init_check()) {
    throw std::runtime_error("no display could be opened");
  }
  Core& core = *core_;

  // Website data in memory only: the page loads nothing from outside and stores nothing.
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "allow-top-navigation-to-data-urls", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, "enable-webrtc", FALSE,
      "enable-html5-database", FALSE, "enable-html5-local-storage", FALSE, nullptr);
  // Nothing is looked up or connected to ahead of a load the page never makes.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (g_str_equal(id, "LinkPreconnect") || g_str_equal(id, "LinkDNSPrefetch") ||
        g_str_equal(id, "LinkPreconnectEarlyHints")) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  core.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                           "settings", settings, "user-content-manager", content,
                                           "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr));
  g_object_unref(session);
  g_object_unref(settings);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qy", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qy", G_CALLBACK(arrive), &core);
  // The window draws the stars; the page tells it the state they follow, and learns before
  // its own script runs that it need not draw them itself.
  webkit_user_content_manager_register_script_message_handler(content, "qy_sky", nullptr);
  g_signal_connect(content, "script-message-received::qy_sky", G_CALLBACK(skyState), &core);
  WebKitUserScript* sky = webkit_user_script_new(
      "(() => { const post = window.webkit.messageHandlers.qy_sky;\n"
      "window.qy_sky = (state) => post.postMessage(String(state)); })();",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, sky);
  webkit_user_script_unref(sky);
  // WebKit tells assistive technology nothing when a live region changes: where GTK can,
  // the page's new lines are said through the window.
  if (announcer()) {
    webkit_user_content_manager_register_script_message_handler(content, "qy_announce", nullptr);
    g_signal_connect(content, "script-message-received::qy_announce", G_CALLBACK(announce), &core);
    WebKitUserScript* speaks = webkit_user_script_new(
        "(() => { const post = window.webkit.messageHandlers.qy_announce;\n"
        "window.qy_announce = (text) => post.postMessage(String(text)); })();",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, speaks);
    webkit_user_script_unref(speaks);
  }
  g_object_unref(content);

  g_signal_connect(core.view, "decide-policy", G_CALLBACK(decide), &core);
  g_signal_connect(core.view, "permission-request", G_CALLBACK(deny), nullptr);
  g_signal_connect(core.view, "context-menu", G_CALLBACK(contextMenu), nullptr);
  g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(webProcessGone), &core);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(core.view, &clear);
  // Assistive technology names the page after the program, not after the widget's class.
  gtk_accessible_update_property(GTK_ACCESSIBLE(core.view), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Quillory", -1);

  // The window draws the field under the page; the View keeps it until the destructor,
  // whatever GTK does on close.
  core.sky = std::make_unique<sky::View>();
  core.window = GTK_WINDOW(core.sky->widget());
  // The field fills the window with its black: the theme's background under it would be
  // one more pass over every pixel at every drawing.
  // Until the page is there the theme's background shows, as in any window that is still
  // loading (see pageLoaded).
  GtkCssProvider* css = gtk_css_provider_new();
#if GTK_CHECK_VERSION(4, 12, 0)
  gtk_css_provider_load_from_string(css, "window.quillory { background: none; }");
#else
  gtk_css_provider_load_from_data(css, "window.quillory { background: none; }", -1);
#endif
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(core.view, "load-changed", G_CALLBACK(pageLoaded), &core);
  gtk_window_set_child(core.window, GTK_WIDGET(core.view));
  g_signal_connect(core.window, "close-request", G_CALLBACK(closeRequest), &core);
}

Window::~Window() {
  Core& core = *core_;
  // Replies and tasks already queued for the loop run now, while the web view lives.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  core.alive = false;
  core.dropWaiting();
  gtk_window_destroy(core.window);
  core.view = nullptr;
  core.window = nullptr;
  // Let GTK and WebKit finish what the destruction queued.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  core.sky.reset();
}

void Window::setTitle(const std::string& title) { gtk_window_set_title(core_->window, title.c_str()); }

void Window::setSize(int width, int height, SizeHint hint) {
  if (hint == SizeHint::minimum) {
    gtk_widget_set_size_request(GTK_WIDGET(core_->window), width, height);
  } else {
    gtk_window_set_default_size(core_->window, width, height);
  }
}

void Window::setHtml(const std::string& html) {
  core_->html = html;
  ++core_->loads;
  webkit_web_view_load_html(core_->view, html.c_str(), nullptr);
}

void Window::run() {
  Core& core = *core_;
  gtk_window_present(core.window);
  gtk_widget_grab_focus(GTK_WIDGET(core.view));
  while (!core.closed) {
    g_main_context_iteration(nullptr, TRUE);
  }
}

void Window::close() {
  core_->closed = true;
  gtk_widget_set_visible(GTK_WIDGET(core_->window), FALSE);
}

void Window::bind(const std::string& name, Call call) {
  // The name goes into script: only plain identifiers are bound.
  if (!plainName(name)) return;
  Core& core = *core_;
  const bool fresh = core.calls.find(name) == core.calls.end();
  core.calls[name] = std::move(call);
  if (!fresh) return;
  const std::string source = bindingScript(name);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(core.view), script);
  webkit_user_script_unref(script);
}

void Window::resolve(const std::string& id, const std::string& reply) {
  later(core_, [id, reply](Core& core) { core.answer(id, reply); });
}

void Window::dispatch(std::function<void()> task) {
  later(core_, [task = std::move(task)](Core&) { task(); });
}

void Window::eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(core_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Window::raise() {
  keepAbove(core_->window, true);
  comeForward(core_->window);
}

void Window::bringForward(const std::string& token) {
  GtkWindow* window = core_->window;
#ifdef GDK_WINDOWING_WAYLAND
  // Wayland lets a window come forward only with an activation token from what the user
  // acted on (a launcher, a notification); GTK hands it to the compositor on present.
  // Without one the desktop at most tells the user that the program wants attention.
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
    if (!token.empty()) {
      gtk_window_set_startup_id(window, token.c_str());
    }
    gtk_window_unminimize(window);
    gtk_window_present(window);
    return;
  }
#endif
  (void)token;  // X11 has no activation tokens; coming forward needs none
  comeForward(window);
}

void Window::settle() { keepAbove(core_->window, false); }

bool waylandDisplay() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

}  // namespace qy::ui
