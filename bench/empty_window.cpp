// The floor the window benchmarks compare the app with: the same window layer and size,
// nothing bound, so the difference is the program's own.
//
//   empty_window [PAGE_FILE]
// One black page; or, given a file, that page (bench/stub_page.py writes the app's page
// with its calls answered in the page itself), so that the page's own cost can be told
// apart from the program's.
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "desktop/window.h"

int main(int argc, char** argv) {
  std::string page = "<!doctype html><html style=\"background:#000\"><body></body></html>";
  if (argc > 1) {
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
      return 2;
    }
    page.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  try {
    qy::ui::Window window;
    window.setTitle("Quillory");
    window.setSize(440, 680, qy::ui::SizeHint::none);
    window.setHtml(page);
    window.run();
  } catch (const std::runtime_error&) {
    return 1;
  }
  return 0;
}
