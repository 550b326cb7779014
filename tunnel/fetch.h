// How the built-in tunnels download their profile; tests give their own.
#pragma once
#include <functional>
#include <string>

#include "service/http.h"

namespace qy {

// GET of a URL with no body and no credential.
using Fetch = std::function<http::Response(const std::string& url)>;

// The real one, over qy::http::call.
Fetch serviceFetch();

}  // namespace qy
