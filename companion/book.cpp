// The Book and its stored form: "qy-companion 1", a "next" line, then one line per
// note and per reminder.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "companion/companion.h"
#include "companion/internal.h"

namespace qy::companion {

namespace {

constexpr std::string_view kFirstLine = "qy-companion 1";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a decimal integer the way a stream does: white space skipped, an optional
// sign, at least one digit. Out of range: the nearest limit and false.
struct Number {
  bool read = false;  // at least one digit
  bool fits = false;
  std::int64_t value = 0;
};

template <class T>
Number readNumber(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && blank(line[pos])) ++pos;
  std::size_t p = pos;
  bool negative = false;
  if (p < line.size() && (line[p] == '+' || line[p] == '-')) negative = line[p++] == '-';
  const std::size_t digits = p;
  // Accumulate towards the sign so that the lowest value reads exactly.
  constexpr std::int64_t lo = std::numeric_limits<T>::min();
  constexpr std::int64_t hi = std::numeric_limits<T>::max();
  std::int64_t v = 0;
  bool fits = true;
  for (; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p) {
    const int d = line[p] - '0';
    if (!fits) continue;
    if (negative) {
      if (v < (lo + d) / 10)
        fits = false;
      else
        v = v * 10 - d;
    } else {
      if (v > (hi - d) / 10)
        fits = false;
      else
        v = v * 10 + d;
    }
  }
  Number n;
  if (p == digits) return n;  // no digit: nothing read, position unchanged
  pos = p;
  n.read = true;
  n.fits = fits;
  n.value = fits ? v : (negative ? lo : hi);
  return n;
}

void appendText(std::string& out, const std::string& text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The bytes a run of text must start with (after any apostrophes) to give one of the
// wanted words: each word's first byte, in both letter cases.
std::vector<char> firstBytesOf(const std::vector<std::string>& wanted) {
  std::array<bool, 256> in{};
  for (const std::string& w : wanted) {
    const char c = w[0];
    in[static_cast<unsigned char>(c)] = true;
    if (c >= 'a' && c <= 'z') in[static_cast<unsigned char>(c - 'a' + 'A')] = true;
  }
  std::vector<char> out;
  for (int b = 0; b < 256; ++b)
    if (in[static_cast<std::size_t>(b)]) out.push_back(static_cast<char>(b));
  return out;
}

// Whether run could give one of the wanted words. Without apostrophes the content word
// is the run in lower case, perhaps less a final "s", so it is checked here without
// building it; runs with apostrophes are left to contentWord.
bool couldBeOneOf(std::string_view run, const std::vector<std::string>& wanted) {
  for (char c : run)
    if (c == '\'' || c == '\xE2') return true;
  for (const std::string& w : wanted) {
    if (w.size() != run.size() && w.size() + 1 != run.size()) continue;
    std::size_t i = 0;
    while (i < w.size() && internal::lower(run[i]) == w[i]) ++i;
    if (i == w.size()) return true;
  }
  return false;
}

// Calls f(run) for the runs of word bytes whose first byte other than apostrophes (plain
// or typographic) is one of bytes; other runs are passed over. A content word begins with
// exactly that byte, so no run that could give a wanted word is missed, and each run is
// passed at most once (for its own first byte). Finding the bytes with memchr keeps a
// look-up through a full book well under a millisecond, where walking every byte did not.
template <class F>
void eachLikelyRun(std::string_view text, const std::vector<char>& bytes, F&& f) {
  const char* data = text.data();
  const std::size_t n = text.size();
  for (const char b : bytes) {
    std::size_t from = 0;
    while (from < n) {
      const void* hit = std::memchr(data + from, b, n - from);
      if (!hit) break;
      const std::size_t j = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      std::size_t start = j;
      while (start > 0 && internal::wordByte(data[start - 1])) --start;
      std::size_t end = j;
      while (end < n && internal::wordByte(data[end])) ++end;
      from = end;  // a run has one first byte: the rest of it needs no look
      // The hit may lie inside the leading apostrophes (a typographic one is E2 80 99, and
      // a word may begin with E2 too): what counts is the byte after them.
      std::size_t p = start;
      while (p < end) {
        if (data[p] == '\'')
          ++p;
        else if (internal::isRightQuote(text, p))
          p += 3;
        else
          break;
      }
      if (p >= end || data[p] != b) continue;
      f(text.substr(start, end - start));
    }
  }
}

}  // namespace

bool Book::remember(std::string_view text, std::int64_t at) {
  std::string cut = internal::firstBytes(text, kTextBytes);
  if (cut.empty()) return false;
  notes.push_back(Note{at, std::move(cut)});
  if (notes.size() > kNotes) notes.erase(notes.begin(), notes.end() - kNotes);
  return true;
}

std::optional<Reminder> Book::remind(std::int64_t at, std::string_view text) {
  Reminder r{next, at, internal::firstBytes(text, kTextBytes)};
  if (r.text.empty()) return std::nullopt;
  reminders.push_back(r);
  if (reminders.size() > kReminders)
    reminders.erase(reminders.begin(), reminders.end() - kReminders);
  next = next < kLastId ? next + 1 : 1;
  return r;
}

std::vector<Reminder> Book::takeDue(std::int64_t now) {
  std::vector<Reminder> out;
  auto keep = std::stable_partition(reminders.begin(), reminders.end(),
                                    [&](const Reminder& r) { return r.at > now; });
  out.assign(std::make_move_iterator(keep), std::make_move_iterator(reminders.end()));
  reminders.erase(keep, reminders.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Reminder& a, const Reminder& b) { return a.at < b.at; });
  return out;
}

std::optional<Note> Book::recall(std::string_view text) const {
  const std::set<std::string> q = words(text);
  if (q.empty()) return std::nullopt;
  const std::vector<std::string> wanted(q.begin(), q.end());
  const std::vector<char> bytes = firstBytesOf(wanted);
  std::vector<char> seen(wanted.size());
  std::string buf;
  const Note* best = nullptr;
  std::size_t bestCount = 0;
  for (const Note& note : notes) {
    std::fill(seen.begin(), seen.end(), 0);
    std::size_t count = 0;
    eachLikelyRun(note.text, bytes, [&](std::string_view run) {
      if (!couldBeOneOf(run, wanted)) return;
      const std::string_view w = internal::contentWord(run, buf);
      if (w.empty()) return;
      auto it = std::lower_bound(wanted.begin(), wanted.end(), w);
      if (it == wanted.end() || *it != w) return;
      char& s = seen[static_cast<std::size_t>(it - wanted.begin())];
      if (!s) {
        s = 1;
        ++count;
      }
    });
    // ">=" so that of equally good notes the newest wins.
    if (count >= 1 && count >= bestCount) {
      best = &note;
      bestCount = count;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string Book::encode() const {
  std::size_t size = 32;
  for (const Note& n : notes) size += 26 + n.text.size();
  for (const Reminder& r : reminders) size += 42 + r.text.size();
  std::string out;
  out.reserve(size);
  out += kFirstLine;
  out += "\nnext ";
  out += std::to_string(next);
  out += '\n';
  for (const Note& n : notes) {
    out += "note ";
    out += std::to_string(n.at);
    out += ' ';
    appendText(out, n.text);
    out += '\n';
  }
  for (const Reminder& r : reminders) {
    out += "reminder ";
    out += std::to_string(r.id);
    out += ' ';
    out += std::to_string(r.at);
    out += ' ';
    appendText(out, r.text);
    out += '\n';
  }
  return out;
}

Book Book::decode(std::string_view text) {
  std::size_t end = text.find('\n');
  if (text.substr(0, end) != kFirstLine) return Book{};
  Book book;
  std::int64_t next = 1;
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t pos = 0;
    while (pos < line.size() && blank(line[pos])) ++pos;
    std::size_t wordEnd = pos;
    while (wordEnd < line.size() && !blank(line[wordEnd])) ++wordEnd;
    const std::string_view word = line.substr(pos, wordEnd - pos);
    pos = wordEnd;
    if (word.empty()) continue;
    if (word == "next") {
      const Number n = readNumber<std::int32_t>(line, pos);
      next = n.read ? n.value : 0;
      continue;
    }
    if (word == "note") {
      const Number at = readNumber<std::int64_t>(line, pos);
      if (!at.read || !at.fits || pos + 1 >= line.size()) return Book{};
      book.notes.push_back(Note{at.value, std::string(line.substr(pos + 1))});
      continue;
    }
    if (word == "reminder") {
      const Number id = readNumber<std::int32_t>(line, pos);
      if (!id.read || !id.fits) return Book{};
      const Number at = readNumber<std::int64_t>(line, pos);
      if (!at.read || !at.fits || pos + 1 >= line.size()) return Book{};
      book.reminders.push_back(Reminder{static_cast<std::int32_t>(id.value), at.value,
                                        std::string(line.substr(pos + 1))});
      continue;
    }
    return Book{};
  }
  book.next = next < 2 ? 1 : static_cast<std::int32_t>(next);
  return book;
}

}  // namespace qy::companion
