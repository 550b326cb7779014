// Tools shared by the companion's own files (and its tests); not for other subsystems.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qy::companion::internal {

constexpr std::size_t kLineBytes = 1200;

// The longest prefix of at most n bytes that does not split a UTF-8 sequence.
std::string firstBytes(std::string_view text, std::size_t n);

// U+2019 (E2 80 99) becomes "'"; nothing else changes.
std::string plainApostrophe(std::string text);

// Without leading and trailing bytes from set.
std::string trim(std::string_view text, const char* set);

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Words that never count as content (sorted for binary search).
constexpr std::array<std::string_view, 49> kSmall = {
    "a",        "about", "am",   "an",    "and",  "are",   "at",   "be",  "did",  "do",
    "does",     "for",   "has",  "have",  "how",  "i",     "in",   "is",  "it",   "its",
    "know",     "leave", "left", "me",    "mine", "my",    "of",   "on",  "or",   "put",
    "remember", "said",  "say",  "tell",  "that", "the",   "this", "to",  "told", "was",
    "were",     "what",  "when", "where", "who",  "whose", "with", "you", "your"};
static_assert(std::is_sorted(kSmall.begin(), kSmall.end()));

inline bool isSmall(std::string_view w) {
  return std::binary_search(kSmall.begin(), kSmall.end(), w);
}

// Count words of the time phrases (sorted for binary search).
constexpr std::array<std::pair<std::string_view, int>, 22> kCount = {{
    {"a", 1},       {"an", 1},      {"eight", 8},       {"eleven", 11},     {"fifteen", 15},
    {"five", 5},    {"forty", 40},  {"forty five", 45}, {"forty-five", 45}, {"four", 4},
    {"nine", 9},    {"ninety", 90}, {"one", 1},         {"seven", 7},       {"six", 6},
    {"sixty", 60},  {"ten", 10},    {"thirty", 30},     {"three", 3},       {"twelve", 12},
    {"twenty", 20}, {"two", 2},
}};
static_assert(std::is_sorted(kCount.begin(), kCount.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// Whether U+2019 (E2 80 99) starts at byte i.
inline bool isRightQuote(std::string_view t, std::size_t i) {
  return t[i] == '\xE2' && i + 2 < t.size() && t[i + 1] == '\x80' && t[i + 2] == '\x99';
}

// Bytes that make up words: letters, digits, "'" and every byte 0x80 and above (so a
// typographic apostrophe, E2 80 99, lies inside a word like a plain one).
inline bool wordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '\'' || u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Calls f(raw) for each maximal run of word bytes in text, as it stands.
template <class F>
void eachRun(std::string_view text, F&& f) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !wordByte(text[i])) ++i;
    const std::size_t start = i;
    while (i < n && wordByte(text[i])) ++i;
    if (i > start) f(text.substr(start, i - start));
  }
}

// The content word of one run (lower case, apostrophes plain, "'s" and a plural "s"
// taken off), or empty when the run is too short or a small word. Uses buf for storage.
std::string_view contentWord(std::string_view run, std::string& buf);

// Calls f(word) for each content word of text, in order and with repeats; words() is
// the set of these.
template <class F>
void eachWord(std::string_view text, F&& f) {
  std::string buf;
  eachRun(text, [&](std::string_view run) {
    const std::string_view w = contentWord(run, buf);
    if (!w.empty()) f(w);
  });
}

// One capture group's place in the subject, or unset.
struct Span {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
  bool set() const { return begin != std::string_view::npos; }
};

// The spans of one match: [0] is the whole match.
struct Match {
  static constexpr std::size_t kGroups = 8;
  std::array<Span, kGroups> group;
  std::string_view subject;
  std::string_view operator[](std::size_t i) const {
    return group[i].set() ? subject.substr(group[i].begin, group[i].end - group[i].begin)
                          : std::string_view();
  }
};

// A built pattern: ECMAScript-style syntax, case-insensitive, ASCII only, no UTF mode.
// Immutable once built; matching is safe from any number of threads.
class Pattern {
public:
  explicit Pattern(const char* text);  // raises std::runtime_error if it cannot be built
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The whole subject must match. Raises std::runtime_error if the engine gives up.
  bool full(std::string_view subject, Match& m) const;
  // The leftmost match anywhere in the subject.
  bool find(std::string_view subject, Match& m) const;

private:
  void* find_;  // pcre2_code
  void* full_;  // the same, anchored at both ends
};

// The process-wide cache of built patterns: each is built on first use and kept for the
// life of the process. Guarded by its own lock, so it is safe from any thread.
const Pattern& rx(const char* pattern);

}  // namespace qy::companion::internal
