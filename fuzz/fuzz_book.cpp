// Any bytes as a stored Book: decode never raises, and what it reads is stored stably.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "companion/companion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qy::companion::Book;
  const std::string_view form(reinterpret_cast<const char*>(data), size);
  Book book = Book::decode(form);
  // Line breaks in texts become spaces, so one encode settles the form for good.
  const std::string once = book.encode();
  const Book again = Book::decode(once);
  if (again.encode() != once) std::abort();
  if (again.notes.size() != book.notes.size() || again.reminders.size() != book.reminders.size() ||
      again.next != book.next)
    std::abort();
  if (book.next < 1) std::abort();

  // recall against the plain reading of its rule: most shared words, newest wins.
  const std::string_view query = form.substr(0, 64);
  const std::set<std::string> q = qy::companion::words(query);
  const qy::companion::Note* expected = nullptr;
  std::size_t best = 0;
  for (const auto& note : book.notes) {
    std::size_t count = 0;
    for (const std::string& w : qy::companion::words(note.text)) count += q.count(w);
    if (count >= 1 && count >= best) {
      expected = &note;
      best = count;
    }
  }
  const auto got = book.recall(query);
  if (got.has_value() != (expected != nullptr)) std::abort();
  if (got && !(*got == *expected)) std::abort();

  // The other operations on whatever was read.
  const std::int64_t now = book.reminders.empty() ? 0 : book.reminders.back().at;
  const std::size_t before = book.reminders.size();
  const auto taken = book.takeDue(now);
  if (taken.size() + book.reminders.size() != before) std::abort();
  for (std::size_t i = 1; i < taken.size(); ++i)
    if (taken[i - 1].at > taken[i].at) std::abort();
  const std::size_t notes = book.notes.size();
  const bool noted = book.remember(form, now);
  if (book.notes.size() != (noted ? std::min(notes + 1, Book::kNotes) : notes)) std::abort();
  if (noted && (book.notes.back().text.empty() || book.notes.back().text.size() > Book::kTextBytes))
    std::abort();
  const auto set = book.remind(now, form);
  if (set && (set->text.empty() || set->text.size() > Book::kTextBytes)) std::abort();
  if (book.next < 1) std::abort();
  // Nothing kept is lost at the next load: no empty text was stored.
  const Book loaded = Book::decode(book.encode());
  if (loaded.notes.size() != book.notes.size() || loaded.reminders.size() != book.reminders.size())
    std::abort();
  return 0;
}
