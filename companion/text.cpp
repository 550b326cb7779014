// Text tools of the companion: white-space folding, cutting on a character boundary,
// plain apostrophes, trimming and content words.
#include <cstring>

#include "companion/companion.h"
#include "companion/internal.h"

namespace qy::companion {

namespace internal {

std::string firstBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // text[k] is the first byte cut off. While it is a continuation byte, k steps back to the lead
  // byte: 61 C3 A9 cut to 2 bytes gives just 61. If nothing but continuation bytes comes before
  // the cut, the result is empty.
  std::size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return std::string(text.substr(0, k));
}

std::string plainApostrophe(std::string text) {
  std::size_t at = text.find("\xE2\x80\x99");
  if (at == std::string::npos) return text;
  // Compacts in place: out never passes i, so no byte is overwritten before it is read.
  std::size_t out = at;
  for (std::size_t i = at; i < text.size();) {
    if (isRightQuote(text, i)) {
      text[out++] = '\'';
      i += 3;
    } else {
      text[out++] = text[i++];
    }
  }
  text.resize(out);
  return text;
}

std::string trim(std::string_view text, const char* set) {
  const std::size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}

// The result points into buf, so it holds only until buf next changes.
std::string_view contentWord(std::string_view run, std::string& buf) {
  buf.clear();
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (isRightQuote(run, i)) {
      buf.push_back('\'');
      i += 2;
    } else {
      buf.push_back(lower(run[i]));
    }
  }
  std::string_view v = buf;
  // Taken off before the small-word test, so "what's" becomes "what" and is dropped.
  if (v.size() >= 3 && v.ends_with("'s")) v.remove_suffix(2);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  if (v.size() < 2 || isSmall(v)) return {};
  // "keys" becomes "key", while "glass" keeps its double s and "bus" is too short to cut.
  if (v.size() >= 4 && v.back() == 's' && v[v.size() - 2] != 's') v.remove_suffix(1);
  return v;
}

}  // namespace internal

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), internal::kLineBytes + 1));
  bool gap = false;
  for (char c : text) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
    // white space.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) {
      gap = true;
      continue;
    }
    // The space is written only once a later byte arrives, so white space at either end of the
    // input adds none.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(c);
    // One byte past the cap is all the cut needs to see; the rest can be left unread.
    if (out.size() > internal::kLineBytes) break;
  }
  return internal::firstBytes(out, internal::kLineBytes);
}

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  // The set takes its own copy of w, since the next run reuses the buffer behind it.
  internal::eachWord(text, [&](std::string_view w) { out.emplace(w); });
  return out;
}

}  // namespace qy::companion
