// Any text: unbase64 never crashes, and what it accepts encodes back to the same text
// up to the ignored bits past the output, which a second round trip must keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = qy::keys::unbase64(text);
  if (decoded) {
    const std::string again = qy::keys::base64(decoded->data(), decoded->size());
    if (again.size() != text.size()) std::abort();
    const auto twice = qy::keys::unbase64(again);
    if (!twice || *twice != *decoded) std::abort();
  }
  const std::string encoded = qy::keys::base64(data, size);
  const auto back = qy::keys::unbase64(encoded);
  if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) std::abort();
  return 0;
}
