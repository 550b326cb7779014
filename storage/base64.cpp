/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters at a time. Encoding
 * takes any bytes, while decoding accepts or refuses the text as a whole, so one bad group
 * discards those before it. Both reserve their output in advance, so growing it leaves no stray
 * copies of what may be a key.
 */
#include "storage/base64.h"

#include "storage/private_file.h"

namespace qy::keys {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of a character, or -1 for anything outside the alphabet ("=" included).
int value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  text.reserve((count + 2) / 3 * 4);
  for (std::size_t i = 0; i < count; i += 3) {
    const std::size_t left = count - i;
    // Missing bytes count as zero: 4D 61 gives the group 4D6100, hence the values 19, 22 and 4 and
    // the text "TWE=".
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0u) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0u);
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Empty text is a valid empty value, not a refusal; Bead writes empty values this way.
  if (text.empty()) return out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int p = value(static_cast<unsigned char>(text[i]));
    const int q = value(static_cast<unsigned char>(text[i + 1]));
    const int r = value(static_cast<unsigned char>(text[i + 2]));
    const int s = value(static_cast<unsigned char>(text[i + 3]));
    const bool padR = last && text[i + 2] == '=';
    const bool padS = last && text[i + 3] == '=';
    // Padding is allowed only at the very end: "TQ=A" and "TQ==TWE=" are both refused.
    if (p < 0 || q < 0 || (r < 0 && !padR) || (s < 0 && !padS) || (padR && !padS)) {
      wipe(out.data(), out.size());  // what was decoded so far may be part of a key
      return std::nullopt;
    }
    // For "TWE=", 19 << 2 | 22 >> 4 is 77 and (22 & 15) << 4 | 4 >> 2 is 97; the padded third byte
    // is not written.
    out.push_back(static_cast<std::uint8_t>(p << 2 | q >> 4));
    if (!padR) out.push_back(static_cast<std::uint8_t>((q & 15) << 4 | r >> 2));
    if (!padS) out.push_back(static_cast<std::uint8_t>((r & 3) << 6 | s));
  }
  return out;
}

}  // namespace qy::keys
