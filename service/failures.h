// The two failure kinds whose words reach the user.
#pragma once
#include <stdexcept>
#include <string>

namespace qy::servers {

// The service, a tunnel's server or the system refused or failed.
class Refused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// No tunnel's server is ready for this user yet; always "not yet".
class NotYet : public std::runtime_error {
public:
  explicit NotYet(const std::string& message = "not yet") : std::runtime_error(message) {}
};

}  // namespace qy::servers
