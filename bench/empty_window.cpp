// The floor the window benchmarks compare the app with: the same webview library and
// window size, nothing bound, and the web view prepared as the program prepares its own
// (prepareWebViews), so the difference is the program's own.
//
//   empty_window [PAGE_FILE]
// One black page; or, given a file, that page (bench/stub_page.py writes the app's page
// with its calls answered in the page itself), so that the page's own cost can be told
// apart from the program's.
#include <fstream>
#include <iterator>
#include <string>

#include "app/webview.h"
#include "app/window.h"

int main(int argc, char** argv) {
  std::string page = "<!doctype html><html style=\"background:#000\"><body></body></html>";
  if (argc > 1) {
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
      return 2;
    }
    page.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  qy::ui::prepareWebViews();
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
