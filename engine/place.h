// The user's place on a tunnel's server, and its stored form.
#pragma once
#include <optional>
#include <string>

namespace qy {

struct Place {
  std::string address;
  std::string serverPublicKey;
  std::string dns;
  std::string endpoint;
  std::string grant;
  std::string until;
  std::string presharedKey;

  // The seven fields joined by LF, nothing escaped.
  std::string encode() const;
  static std::optional<Place> decode(const std::string& text);

  bool operator==(const Place&) const = default;
};

}  // namespace qy
