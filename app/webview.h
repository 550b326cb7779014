// The few functions of the webview library's C API (0.12) that the window layer calls.
#pragma once

extern "C" {

typedef void* webview_t;

// Results are returned but never examined here.
typedef int webview_error_t;

typedef enum {
  WEBVIEW_HINT_NONE = 0,  // the initial size; the window stays resizable
  WEBVIEW_HINT_MIN = 1,
  WEBVIEW_HINT_MAX = 2,
  WEBVIEW_HINT_FIXED = 3
} webview_hint_t;

// Null when no window can be made (no display, for one).
webview_t webview_create(int debug, void* window);
webview_error_t webview_destroy(webview_t w);
webview_error_t webview_run(webview_t w);
webview_error_t webview_terminate(webview_t w);
webview_error_t webview_dispatch(webview_t w, void (*fn)(webview_t w, void* arg), void* arg);
// The GtkWindow on this back end; null once the window has gone.
void* webview_get_window(webview_t w);
webview_error_t webview_set_title(webview_t w, const char* title);
webview_error_t webview_set_size(webview_t w, int width, int height, webview_hint_t hints);
webview_error_t webview_set_html(webview_t w, const char* html);
webview_error_t webview_eval(webview_t w, const char* js);
webview_error_t webview_bind(webview_t w, const char* name,
                             void (*fn)(const char* id, const char* req, void* arg), void* arg);
// The result is handed to the page as a JSON text, never run as script.
webview_error_t webview_return(webview_t w, const char* id, int status, const char* result);
}
