// The readers of ifconfig, ip, scutil and nmcli output take any bytes without harm.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tunnel/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool utun = qy::utunCarries1066(text);
  const bool ours = qy::interfaceCarries1066(text, "quillory");
  qy::scutilConnected(text);
  qy::scutilListed(text, "Quillory");
  qy::nmActivated(text);
  qy::nmListed(text, "Quillory");
  // Without the marker no listing can hold our address.
  if (utun && text.find("inet 10.66.") == std::string::npos) __builtin_trap();
  if (ours && text.find("quillory") == std::string::npos) __builtin_trap();
  return 0;
}
