// Hearing a typed line, handing out due reminders, and the Desk that keeps the Book
// in the companion store between calls.
#include "companion/companion.h"
#include "storage/bead.h"

namespace qy::companion {

namespace {

constexpr const char* kKey = "book";
// A text cut to nothing (no whole character in its first bytes) is not kept.
constexpr const char* kNothingToKeep = "I could not read any text in that to keep.";

Reply saying(std::string say) {
  Reply r;
  r.say = std::move(say);
  return r;
}

Reply lookUp(const Book& book, const Reading& reading, std::string_view typed) {
  if (auto note = book.recall(reading.text)) return saying("You told me: " + note->text);
  if (!reading.about) {
    Reply r;
    r.ask = clean(typed);
    return r;
  }
  if (!words(reading.text).empty()) return saying("You haven't told me anything about that.");
  if (!book.notes.empty())
    return saying("Notes kept: " + std::to_string(book.notes.size()) +
                  ". The last one: " + book.notes.back().text);
  return saying("You haven't told me anything yet.");
}

Reply listReminders(const Book& book, std::int64_t now) {
  if (book.reminders.empty()) return saying("You have no reminders.");
  const Reminder* next = &book.reminders.front();
  for (const Reminder& r : book.reminders)
    if (r.at < next->at) next = &r;
  return saying("Reminders waiting: " + std::to_string(book.reminders.size()) +
                ". The next is at " + clock(next->at, now) + ": " + next->text);
}

}  // namespace

Reply hear(Book& book, std::string_view text, std::int64_t now, bool tunnelOn, Kept& kept) {
  kept.change = Kept::unchanged;
  Reading reading = read(text, now);
  Reply reply;
  switch (reading.intent) {
    case Intent::keepNote:
      if (!book.remember(reading.text, now)) return saying(kNothingToKeep);
      kept.change = Kept::changed;
      return saying("I'll remember that.");
    case Intent::lookUp:
      return lookUp(book, reading, text);
    case Intent::setReminder: {
      const std::optional<Reminder> m = book.remind(reading.at, reading.text);
      if (!m) return saying(kNothingToKeep);
      kept.change = Kept::changed;
      reply = saying("I'll remind you at " + clock(m->at, now) + ".");
      reply.reminderSet = true;
      return reply;
    }
    case Intent::reminderWithoutTime:
      return saying("When? Say it again with a time, like in twenty minutes, or at five.");
    case Intent::listReminders:
      return listReminders(book, now);
    case Intent::cancelReminders:
      book.reminders.clear();
      kept.change = Kept::changed;
      return saying("Your reminders are cancelled.");
    case Intent::forgetAll:
      book = Book{};
      kept.change = Kept::wiped;
      return saying("Done. I've deleted everything you told me.");
    case Intent::askProtected:
      return saying(tunnelOn ? "Yes. The tunnel is on." : "No. The tunnel is off.");
    case Intent::turnTunnelOn:
      reply = saying(tunnelOn ? "The tunnel is already on." : "Turning the tunnel on.");
      reply.protect = !tunnelOn;
      return reply;
    case Intent::beQuiet:
      reply.quiet = true;
      return reply;
    case Intent::passOn:
      reply.ask = std::move(reading.text);
      return reply;
  }
  return reply;
}

std::vector<std::string> due(Book& book, std::int64_t now) {
  std::vector<std::string> lines;
  for (const Reminder& r : book.takeDue(now)) lines.push_back("Reminder: " + r.text);
  return lines;
}

Book Desk::load() const { return Book::decode(store_.get(kKey).value_or(std::string())); }

Reply Desk::hear(std::string_view text, std::int64_t now, bool tunnelOn) {
  Book book = load();
  Kept kept;
  Reply reply = companion::hear(book, text, now, tunnelOn, kept);
  if (reply.reminderSet) reply.say += " I'll speak up then, with the window open or closed.";
  if (kept.change == Kept::changed) store_.put(kKey, book.encode());
  if (kept.change == Kept::wiped) store_.wipe();
  return reply;
}

std::vector<std::string> Desk::due(std::int64_t now) {
  Book book = load();
  std::vector<std::string> lines = companion::due(book, now);
  if (lines.empty()) return lines;
  // The store sets its entry before it writes the file. If the write fails, put the
  // taken reminders back in memory too, so they come due again on a later pass instead
  // of being lost unsaid.
  std::optional<std::string> before = store_.get(kKey);
  try {
    store_.put(kKey, book.encode());
  } catch (...) {
    try {
      if (before) store_.put(kKey, *before);
    } catch (...) {
      // The entry in memory is back either way; the file keeps what it had.
    }
    throw;
  }
  return lines;
}

std::size_t Desk::notes() const { return load().notes.size(); }

std::size_t Desk::reminders() const { return load().reminders.size(); }

void Desk::forget() { store_.wipe(); }

}  // namespace qy::companion
