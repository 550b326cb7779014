// Any typed line at any "now": reading, hearing and the chat body never crash, and the
// only exception is the pattern engine's documented one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "companion/companion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qy::companion;
  // The first eight bytes, when there are enough, pick "now"; the rest is the line.
  std::int64_t now = 1718115000123;  // a Tuesday afternoon
  if (size >= 9) {
    std::memcpy(&now, data, sizeof now);
    data += sizeof now;
    size -= sizeof now;
  }
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    const Reading r = read(line, now);
    if (r.text.size() > 1200) std::abort();
    if (r.intent != Intent::setReminder && r.at != 0) std::abort();
    (void)whenAndWhat(line, now);
    Book book;
    book.remember("my keys are in the drawer", 0);
    book.remind(now, "call mom");
    Kept kept;
    const Reply reply = hear(book, line, now, size % 2 == 0, kept);
    if (reply.ask.size() > 1200) std::abort();
    (void)due(book, now);
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), "the companion could not read that") != 0) std::abort();
  }
  const std::string body = question(line);
  if (body.rfind("{\"history\":[],\"said\":\"", 0) != 0) std::abort();
  (void)answer(line);
  (void)clean(line);
  (void)words(line);
  (void)number(line.substr(0, 8));
  return 0;
}
