// Writes a store file the way the program would, for tests that start the real app.
//   seed_store FILE put KEY VALUE
//   seed_store FILE remind SECONDS-FROM-NOW TEXT [SECONDS TEXT]...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "companion/companion.h"
#include "storage/bead.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: seed_store FILE put KEY VALUE | remind SECONDS TEXT...\n");
    return 2;
  }
  qy::Bead store(argv[1]);
  const std::string what = argv[2];
  if (what == "put") {
    store.put(argv[3], argv[4]);
    return 0;
  }
  using namespace std::chrono;
  const std::int64_t now =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  qy::companion::Book book = qy::companion::Book::decode(store.get("book").value_or(""));
  for (int i = 3; i + 1 < argc; i += 2) {
    book.remind(now + std::atoll(argv[i]) * 1000, argv[i + 1]);
  }
  store.put("book", book.encode());
  return 0;
}
