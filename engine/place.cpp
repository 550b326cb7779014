/*
 * Turns a place into one text and back by field order alone, so encode and decode must change
 * together.
 */
#include "engine/place.h"

#include <vector>

namespace qy {

std::string Place::encode() const {
  std::string text;
  for (const std::string* field : {&address, &serverPublicKey, &dns, &endpoint, &grant, &until}) {
    text += *field;
    text += '\n';
  }
  // No LF follows the last field, so an empty key leaves the text ending in LF, which decode reads
  // as an empty seventh piece.
  text += presharedKey;
  return text;
}

std::optional<Place> Place::decode(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, lf - start));
    start = lf + 1;
    if (pieces.size() > 7) return std::nullopt;
  }
  // Six pieces mean no LF after until; the preshared key then becomes empty.
  if (pieces.size() < 6 || pieces.size() > 7) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i) {
    if (pieces[i].find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  }
  Place place{pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5],
              pieces.size() == 7 ? pieces[6] : std::string()};
  return place;
}

}  // namespace qy
