// Any stored text: decode never crashes, and a decoded place survives its stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/place.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto place = qy::Place::decode(text);
  if (!place) return 0;
  const auto again = qy::Place::decode(place->encode());
  if (!again || !(*again == *place)) std::abort();
  return 0;
}
