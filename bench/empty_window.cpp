// The floor the window benchmarks compare the app with: the same webview library and
// window size, nothing bound, the drawing the app chooses for this machine (app/render.h)
// and one ephemeral network session, as app/window.cpp sets them up, so the difference is
// the app's own.
//
//   empty_window [PAGE_FILE]
// One black page; or, given a file, that page (bench/stub_page.py writes the app's page
// with its calls answered in the page itself), so that the page's own cost can be told
// apart from the program's.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <webkit/webkit.h>

#include "app/render.h"
#include "app/webview.h"

namespace {

GObject* (*viewConstructor)(GType, guint, GObjectConstructParam*) = nullptr;

GObject* constructEphemeral(GType type, guint count, GObjectConstructParam* params) {
  static WebKitNetworkSession* const session = webkit_network_session_new_ephemeral();
  GValue value = G_VALUE_INIT;
  g_value_init(&value, WEBKIT_TYPE_NETWORK_SESSION);
  g_value_set_object(&value, session);
  std::vector<GObjectConstructParam> own(params, params + count);
  for (GObjectConstructParam& param : own) {
    if (std::strcmp(param.pspec->name, "network-session") == 0 && !g_value_get_object(param.value)) {
      param.value = &value;
    }
  }
  GObject* view = viewConstructor(type, count, own.data());
  g_value_unset(&value);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page = "<!doctype html><html style=\"background:#000\"><body></body></html>";
  if (argc > 1) {
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
      return 2;
    }
    page.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  qy::ui::applyRendering(qy::ui::chooseRendering(qy::ui::thisMachine()));
  auto* viewClass = static_cast<GObjectClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  viewConstructor = viewClass->constructor;
  viewClass->constructor = constructEphemeral;
  webview_t w = webview_create(0, nullptr);
  if (!w) {
    return 1;
  }
  webview_set_title(w, "Quillory");
  webview_set_size(w, 440, 680, WEBVIEW_HINT_NONE);
  webview_set_html(w, page.c_str());
  webview_run(w);
  webview_destroy(w);
  return 0;
}
