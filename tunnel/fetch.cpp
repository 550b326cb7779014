/*
 * Gives the built-in tunnels their default download, through the HTTP client.
 */
#include "tunnel/fetch.h"

namespace qy {

Fetch serviceFetch() {
  return [](const std::string& url) { return http::call("GET", url, "", ""); };
}

}  // namespace qy
