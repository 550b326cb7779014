// Standard Base64 (RFC 4648 section 4): the one text form of raw bytes everywhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qy::keys {

std::string base64(const std::uint8_t* bytes, std::size_t count);

// Strict: anything but padded standard Base64 is refused as a whole.
std::optional<std::vector<std::uint8_t>> unbase64(const std::string& text);

}  // namespace qy::keys
