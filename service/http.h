// HTTPS requests with JSON bodies; no answer is status 0, never an exception.
#pragma once
#include <string>

namespace qy::http {

struct Response {
  int status = 0;  // 0: no answer
  std::string body;
};

// One request. Only "https://" addresses are sent; redirects are not followed;
// answers over 1 MiB, time-outs and TLS failures all come back as status 0.
Response call(const std::string& method, const std::string& url, const std::string& body,
              const std::string& bearer);

// Internal, for tests: the CA bundle to trust instead of the build-time one (empty:
// the system's). Verification stays on either way. Call before any request.
void useCaBundle(const std::string& path);

// Internal, for fuzzing: every request that would be sent goes to this instead, in the
// calling thread (nullptr: the network again).
using Exchange = Response (*)(const std::string& method, const std::string& url,
                              const std::string& body, const std::string& bearer);
void useExchange(Exchange exchange);

}  // namespace qy::http
