/* The floor the window benchmark compares the app with: the same webview library and
 * window size, one black page, nothing bound. */
#include <stddef.h>

typedef void* webview_t;
webview_t webview_create(int debug, void* window);
int webview_set_title(webview_t w, const char* title);
int webview_set_size(webview_t w, int width, int height, int hints);
int webview_set_html(webview_t w, const char* html);
int webview_run(webview_t w);
int webview_destroy(webview_t w);

int main(void) {
  webview_t w = webview_create(0, NULL);
  if (!w) return 1;
  webview_set_title(w, "Quillory");
  webview_set_size(w, 440, 680, 0);
  webview_set_html(w, "<!doctype html><html style=\"background:#000\"><body></body></html>");
  webview_run(w);
  webview_destroy(w);
  return 0;
}
