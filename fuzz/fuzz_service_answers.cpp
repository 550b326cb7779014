// Any answer text, read as the service calls read it: never a crash, always an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/plan.h"
#include "service/servers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = qy::servers::answerObject(text);
  if (!answer.is_object()) std::abort();
  // The values are dropped: a missing or wrongly typed one must give the fallback, and only a
  // throw or crash would show.
  for (const char* key : {"grant", "until", "endpoint", "peers", "address", "server_public_key",
                          "dns", "kem_ciphertext", "error"}) {
    (void)qy::servers::str(answer, key, "");
  }
  const std::string no = qy::servers::saidNo(answer, 500, "our server");
  // Without an "error" string the text becomes "our server said no (500)", so an empty one is
  // right only when the answer itself sent an empty "error".
  if (no.empty() && !(answer.contains("error") && answer["error"] == "")) std::abort();
  for (const auto& exit : qy::servers::exitsIn(answer)) {
    if (!qy::plan::validExitId(exit.id)) std::abort();
  }
  return 0;
}
