/* The floor the window benchmark compares the app with: the same webview library and
 * window size, one black page, nothing bound, and the same WebKit settings the app gives
 * itself in app/window.cpp (compositing mode off, GTK's cairo renderer, one ephemeral
 * network session), so the difference is the app's own. */
#include <stdlib.h>
#include <string.h>

#include <webkit/webkit.h>

typedef void* webview_t;
webview_t webview_create(int debug, void* window);
int webview_set_title(webview_t w, const char* title);
int webview_set_size(webview_t w, int width, int height, int hints);
int webview_set_html(webview_t w, const char* html);
int webview_run(webview_t w);
int webview_destroy(webview_t w);

static GObject* (*viewConstructor)(GType, guint, GObjectConstructParam*);

static GObject* constructEphemeral(GType type, guint count, GObjectConstructParam* params) {
  static WebKitNetworkSession* session;
  if (!session) session = webkit_network_session_new_ephemeral();
  GValue value = G_VALUE_INIT;
  g_value_init(&value, WEBKIT_TYPE_NETWORK_SESSION);
  g_value_set_object(&value, session);
  GObjectConstructParam* own = g_new(GObjectConstructParam, count ? count : 1);
  for (guint i = 0; i < count; i++) {
    own[i] = params[i];
    if (strcmp(own[i].pspec->name, "network-session") == 0 && !g_value_get_object(own[i].value))
      own[i].value = &value;
  }
  GObject* view = viewConstructor(type, count, own);
  g_free(own);
  g_value_unset(&value);
  return view;
}

int main(void) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("GSK_RENDERER", "cairo", 0);
  GObjectClass* viewClass = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  viewConstructor = viewClass->constructor;
  viewClass->constructor = constructEphemeral;
  webview_t w = webview_create(0, NULL);
  if (!w) return 1;
  webview_set_title(w, "Quillory");
  webview_set_size(w, 440, 680, 0);
  webview_set_html(w, "<!doctype html><html style=\"background:#000\"><body></body></html>");
  webview_run(w);
  webview_destroy(w);
  return 0;
}
