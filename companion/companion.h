// The companion: reads short typed lines, keeps notes and reminders, reads times in
// words, and builds the exchange with the remote chat service.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qy {
class Bead;
}

namespace qy::companion {

// Times are signed milliseconds since 1970-01-01 00:00 UTC; the caller passes "now".

enum class Intent {
  keepNote,
  lookUp,
  setReminder,
  reminderWithoutTime,
  listReminders,
  cancelReminders,
  forgetAll,
  askProtected,
  turnTunnelOn,
  beQuiet,
  passOn,
};

struct Reading {
  Intent intent = Intent::passOn;
  std::string text;
  bool about = false;   // a look-up that asks what the companion knows or was told
  std::int64_t at = 0;  // due time of a reminder
  bool operator==(const Reading&) const = default;
};

// White space (0x00-0x20, 0x7F) folded to single spaces, trimmed, cut to 1200 bytes.
std::string clean(std::string_view text);

// Content words: lower case, small words dropped, a plural "s" or "'s" taken off.
std::set<std::string> words(std::string_view text);

// The count a word or up to four digits stand for, or -1.
int number(std::string_view text);

// The reminder's due time and text from what followed "remind me ", or nothing.
std::optional<Reading> whenAndWhat(std::string_view text, std::int64_t now);

// "%H:%M" of at in local time, with the English weekday in front unless at is today.
std::string clock(std::int64_t at, std::int64_t now);

// What one typed line asks for. Raises std::runtime_error only if the pattern
// engine gives up (a resource limit), which the 1200-byte cap keeps out of reach.
Reading read(std::string_view text, std::int64_t now);

struct Note {
  std::int64_t at = 0;
  std::string text;
  bool operator==(const Note&) const = default;
};

struct Reminder {
  std::int32_t id = 0;
  std::int64_t at = 0;
  std::string text;
  bool operator==(const Reminder&) const = default;
};

// Everything the companion keeps; it lives for one call and is stored whole.
struct Book {
  static constexpr std::size_t kTextBytes = 600;
  static constexpr std::size_t kNotes = 500;
  static constexpr std::size_t kReminders = 100;
  static constexpr std::int32_t kLastId = 2000000000;

  std::vector<Note> notes;          // oldest first
  std::vector<Reminder> reminders;  // in the order they were set
  std::int32_t next = 1;

  // Both cut the text to kTextBytes and keep nothing when that leaves no text: an empty
  // text is not a stored form, and one would lose the whole Book at the next load.
  bool remember(std::string_view text, std::int64_t at);
  std::optional<Reminder> remind(std::int64_t at, std::string_view text);
  std::vector<Reminder> takeDue(std::int64_t now);  // earliest first
  std::optional<Note> recall(std::string_view text) const;

  std::string encode() const;
  // Never raises: anything that is not a usable stored form reads as an empty Book.
  static Book decode(std::string_view text);

  bool operator==(const Book&) const = default;
};

struct Reply {
  std::string say;
  std::string ask;  // when not empty, the line goes to the remote chat service
  bool protect = false;
  bool quiet = false;
  bool reminderSet = false;
  bool operator==(const Reply&) const = default;
};

struct Kept {
  enum Change { unchanged, changed, wiped };
  Change change = unchanged;
};

Reply hear(Book& book, std::string_view text, std::int64_t now, bool tunnelOn, Kept& kept);
std::vector<std::string> due(Book& book, std::int64_t now);

// The companion over its store: every call reads the Book afresh from the store's
// "book" entry and writes it back when it changed. Not safe for concurrent use.
class Desk {
public:
  explicit Desk(Bead& store) : store_(store) {}

  Book load() const;
  Reply hear(std::string_view text, std::int64_t now, bool tunnelOn);
  std::vector<std::string> due(std::int64_t now);
  std::size_t notes() const;
  std::size_t reminders() const;
  void forget();

private:
  Bead& store_;
};

// The chat service's request body for a typed line, and the answer out of its reply
// (empty when the reply holds none). Neither raises; both are safe on any thread.
std::string question(std::string_view text);
std::string answer(std::string_view body);

}  // namespace qy::companion
