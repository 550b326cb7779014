// The Book: its limits, due reminders, recall, and its stored form byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <set>
#include <limits>
#include <random>
#include <string>

#include "companion/companion.h"

namespace qy::companion {
namespace {

// Pins the stored form: a version line, the next number, then notes as time and text, and
// reminders as number, due time and text. Changing any byte of it would make books already on disk
// read differently.
TEST(BookForm, ExampleByteForByte) {
  Book b;
  b.next = 4;
  b.notes.push_back({120, "my keys are in the drawer"});
  b.reminders.push_back({3, 360, "call mom"});
  const std::string form =
      "qy-companion 1\nnext 4\nnote 120 my keys are in the drawer\nreminder 3 360 call mom\n";
  EXPECT_EQ(b.encode(), form);
  EXPECT_EQ(Book::decode(form), b);
  // A new Book still writes its number line, and numbering starts at 1.
  EXPECT_EQ(Book{}.encode(), "qy-companion 1\nnext 1\n");
}

// Each CR and each LF turns into one space, so "\r\n" leaves two: "lines\r\nhere" is written
// "lines  here". A break left in a text would start a new line in the stored form and be read as
// an entry.
TEST(BookForm, LineBreaksInTextsBecomeSpacesAndNegativesAreWritten) {
  Book b;
  b.notes.push_back({-5, "two\nlines\r\nhere"});
  // The smallest 64-bit number is the awkward one to write and read, because its magnitude,
  // 9223372036854775808, does not fit the signed type.
  b.reminders.push_back({-7, std::numeric_limits<std::int64_t>::min(), "x"});
  EXPECT_EQ(b.encode(),
            "qy-companion 1\nnext 1\nnote -5 two lines  here\n"
            "reminder -7 -9223372036854775808 x\n");
  EXPECT_EQ(Book::decode(b.encode()).reminders.at(0).at, std::numeric_limits<std::int64_t>::min());
}

// The "next" line is read leniently. A value below 1, or one that is no number, gives 1; one too
// large is held at the 32-bit maximum; the last of several wins, and words after the number are
// ignored. Blank lines are skipped, a plus sign is accepted, and entries may come in any order.
TEST(BookForm, WhatDecodeReads) {
  const std::string head = "qy-companion 1\n";
  const struct {
    std::string form;
    std::size_t notes, reminders;
    std::int32_t next;
  } cases[] = {
      {head + "next 0\n", 0, 0, 1},
      {head + "next -5\n", 0, 0, 1},
      {head + "next abc\n", 0, 0, 1},
      {head + "next\n", 0, 0, 1},
      {head + "next 2 and more\n", 0, 0, 2},
      {head + "next 99999999999999999999\n", 0, 0, std::numeric_limits<std::int32_t>::max()},
      {head + "next 7\nnext 9\n", 0, 0, 9},
      {head + "next +12", 0, 0, 12},  // last line without LF
      {head + "\n   \n\t\nnext 3\n\n", 0, 0, 3},
      {head + "reminder 5 10 later\nnote 1 first\nnext 6\n", 1, 1, 6},
      {head + "  note\t+1 x\n", 1, 0, 1},
      {head + "note 1 x", 1, 0, 1},
      {"qy-companion 1", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const Book b = Book::decode(c.form);
    EXPECT_EQ(b.notes.size(), c.notes);
    EXPECT_EQ(b.reminders.size(), c.reminders);
    EXPECT_EQ(b.next, c.next);
  }
  // Exactly one blank after the number is taken as the separator and the rest belongs to the text:
  // of the two spaces after 5, the second is kept, and so are the trailing space and the tab
  // before "call".
  const Book b = Book::decode(head + "note 5  spaced text \nreminder 2 9 \tcall\n");
  EXPECT_EQ(b.notes.at(0).text, " spaced text ");
  EXPECT_EQ(b.reminders.at(0).text, "\tcall");
}

// The first line has to match exactly, without a CR, a trailing space or a blank line before it.
// Notes and reminders are strict where "next" is not: a bad number, an empty text or an unknown
// word refuses the whole form. 3000000000 is refused as a reminder's number because it does not
// fit 32 bits.
TEST(BookForm, RefusedFormsAreAnEmptyBook) {
  // Holds a number, a note and a reminder, so a reader that kept the good lines and skipped the
  // bad one would not come out equal to an empty Book.
  const std::string good = "qy-companion 1\nnext 5\nnote 1 kept\nreminder 3 360 call mom\n";
  const std::string refused[] = {
      "",
      "qy-companion 2\nnext 5\n",
      "qy-companion 1\r\nnext 5\n",
      "qy-companion 1 \nnext 5\n",
      "\nqy-companion 1\n",
      good + "hello world\n",
      good + "note 120\n",
      good + "note 120 \n",
      good + "note x text\n",
      good + "note 99999999999999999999 text\n",
      good + "reminder 3 x call mom\n",
      good + "reminder 3 360\n",
      good + "reminder 3000000000 360 call mom\n",
      good + "notes 1 x\n",
      good + "Note 1 x\n",
  };
  for (const auto& form : refused) EXPECT_EQ(Book::decode(form), Book{}) << form;
  // A refusal anywhere takes the lines before it along.
  EXPECT_EQ(Book::decode("qy-companion 1\nnote 1 a\nnote 2\nnote 3 c\n"), Book{});
}

TEST(Book, LimitsWhenAdding) {
  Book b;
  // 501 notes against a limit of 500: the oldest, "note 0", drops out and "note 1" becomes the
  // first.
  for (int i = 0; i < 501; ++i) b.remember("note " + std::to_string(i), i);
  ASSERT_EQ(b.notes.size(), 500u);
  EXPECT_EQ(b.notes.front().text, "note 1");
  EXPECT_EQ(b.notes.back().text, "note 500");

  // The reminder set first goes, even though it is due last.
  b.remind(1000000, "first set, due last");
  // Together with the one above this makes 101 reminders, one over the limit of 100. The first
  // took number 1, so "r1" has number 2, "r100" has 101, and the next is 102; dropping an entry
  // does not give its number back.
  for (int i = 1; i <= 100; ++i) b.remind(i, "r" + std::to_string(i));
  ASSERT_EQ(b.reminders.size(), 100u);
  EXPECT_EQ(b.reminders.front().text, "r1");
  EXPECT_EQ(b.reminders.front().id, 2);
  EXPECT_EQ(b.next, 102);

  // Texts are cut to 600 bytes on a character boundary.
  b.remember(std::string(700, 'a'), 0);
  EXPECT_EQ(b.notes.back().text.size(), 600u);
  // The two-byte character starts at byte 600 and ends at 601. A cut at 600 would split it, so the
  // text goes back to the 599 letters before it.
  const std::string across = std::string(599, 'a') + "\xc3\xa9" + std::string(99, 'b');
  EXPECT_EQ(b.remind(0, across)->text, std::string(599, 'a'));

  // Nothing is kept when the cut leaves no text.
  const Book before = b;
  // Continuation bytes alone offer no place to cut: stepping back from 600 finds no start of a
  // character until nothing is left. An empty text must not be kept, because decode refuses the
  // whole form over it.
  EXPECT_FALSE(b.remember(std::string(700, '\x80'), 0));
  EXPECT_FALSE(b.remind(0, std::string(601, '\xbf')));
  EXPECT_EQ(b, before);
  EXPECT_TRUE(b.remember(std::string(600, '\x80'), 0)) << "kept whole: nothing to cut";

  // decode does not cut what it reads.
  Book big;
  // The notes are put in directly, past both limits, since remember would cut each one to 600
  // bytes and keep only 500. A stored book beyond the limits is read back whole.
  for (int i = 0; i < 600; ++i) big.notes.push_back({i, std::string(700, 'n')});
  EXPECT_EQ(Book::decode(big.encode()), big);
}

TEST(Book, NumberingWrapsAfterTwoBillion) {
  Book b;
  b.next = 1999999999;
  EXPECT_EQ(b.remind(1, "a")->id, 1999999999);
  // 2000000000 is the last number given in ordinary use; after it numbering starts again at 1.
  EXPECT_EQ(b.remind(1, "b")->id, 2000000000);
  EXPECT_EQ(b.next, 1);
  b.next = std::numeric_limits<std::int32_t>::max();  // only a stored form can say this
  // The number is handed out as it stands and next goes back to 1, so nothing is added to the
  // largest 32-bit value.
  EXPECT_EQ(b.remind(1, "c")->id, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(b.next, 1);
}

TEST(Book, TakeDueEarliestFirst) {
  Book b;
  b.remind(300, "c");
  b.remind(100, "a");
  b.remind(200, "b");
  b.remind(250, "d");
  // An entry due exactly at the given time is taken too, so 250 brings out "d". The result runs by
  // due time, 100, 200, 250, and not in the order of setting.
  const auto taken = b.takeDue(250);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].text, "a");
  EXPECT_EQ(taken[1].text, "b");
  EXPECT_EQ(taken[2].text, "d");
  ASSERT_EQ(b.reminders.size(), 1u);
  EXPECT_EQ(b.reminders[0].text, "c");
  // One second before 300 nothing is due, and the asking leaves the reminder in place.
  EXPECT_TRUE(b.takeDue(299).empty());
  EXPECT_EQ(b.reminders.size(), 1u);
}

TEST(Book, RecallPrefersMostWordsThenNewest) {
  Book b;
  b.remember("my keys are in the drawer", 1);
  b.remember("spare keys are with the neighbours", 2);
  // Both notes share only "keys" with the question, as "where", "are" and "my" carry no weight, so
  // the newer one wins. Had "my" counted, the first note would have won with two.
  EXPECT_EQ(b.recall("where are my keys")->text, "spare keys are with the neighbours");
  EXPECT_EQ(b.recall("keys drawer")->text, "my keys are in the drawer");
  EXPECT_FALSE(b.recall("where is the party"));
  EXPECT_FALSE(b.recall("what is it"));  // no content words at all
  b.remember("the drawer key, the drawer KEY", 3);  // repeats count once
  // "KEY" answers to "keys" through case and plural folding. This note and the first one both
  // share two words with the query, and the tie goes to the newer.
  EXPECT_EQ(b.recall("keys drawer")->text, "the drawer key, the drawer KEY");
  EXPECT_FALSE(Book{}.recall("keys"));
}

// A new seed on each run unless QY_SEED is set. It is printed either way, so that a failing run
// can be repeated with the same lines.
std::uint64_t seedFromEnv() {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("QY_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::cout << "QY_SEED=" << seed << "\n";
  return seed;
}

// recall against the plain reading of its rule: most shared content words, newest wins.
TEST(Book, RecallAgreesWithTheObviousModel) {
  const std::uint64_t seed = seedFromEnv();
  SCOPED_TRACE("QY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Chosen around the word rules: plurals, possessives with both kinds of apostrophe, small words,
  // words ending in a double s, and at the end two cut-off beginnings of a multi-byte character.
  const char* pieces[] = {"key", "Keys", "KEY'S", "keys'", "'key", "key\xe2\x80\x99s",
                          "\xe2\x80\x99keys", "is", "the", "does", "doe", "glass", "gas",
                          "pass", "passes", "bay", "12", "caf\xc3\xa9", "\xe2\x82\xacuro",
                          "''", "a", "x", "Drawer", "drawers", "o'neil", "ARE", "ares", ",", " ",
                          "\t", "!", "\xe2\x80", "\xe2"};
  auto line = [&] {
    std::string t;
    // Up to 11 pieces, and none in one case of twelve, so empty lines are tried as well. A space
    // follows two pieces in three; the others run into the next and form new words.
    for (std::size_t i = rng() % 12; i > 0; --i) {
      t += pieces[rng() % std::size(pieces)];
      if (rng() % 3) t += ' ';
    }
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    Book b;
    for (std::size_t i = rng() % 6; i > 0; --i) b.remember(line(), 0);
    const std::string query = line();
    const std::set<std::string> q = words(query);
    const Note* expected = nullptr;
    std::size_t best = 0;
    for (const Note& n : b.notes) {
      std::size_t count = 0;
      for (const std::string& w : words(n.text)) count += q.count(w);
      // "At least as many" lets a later note take over on a tie, which is the newest-wins rule;
      // the first test keeps out notes that share nothing.
      if (count >= 1 && count >= best) {
        expected = &n;
        best = count;
      }
    }
    const auto got = b.recall(query);
    ASSERT_EQ(got.has_value(), expected != nullptr) << query;
    if (expected) {
      ASSERT_EQ(got->text, expected->text) << query;
    }
  }
}

// The quick pre-filter of recall against the plain rule over random lines made of the
// bytes that matter: apostrophes plain and typographic, multi-byte characters and their
// pieces, letters in both cases, plural and possessive ends.
TEST(Book, RecallPreFilterAgreesWithThePlainRule) {
  Book found;
  // The typographic apostrophe and the euro sign both begin with the byte E2, so a filter that
  // goes by single bytes could lose the word here. The literal is split before "900" because a hex
  // escape would swallow the digits that follow it.
  found.remember("rent is \xe2\x80\x99\xe2\x82\xac" "900\xe2\x80\x99", 1);
  ASSERT_TRUE(found.recall("what do you know about \xe2\x82\xac" "900"));
  EXPECT_EQ(found.recall("\xe2\x82\xac" "900")->text, found.notes[0].text);

  const std::uint64_t seed = seedFromEnv();
  SCOPED_TRACE("QY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const char* pieces[] = {"\xe2\x80\x99", "'", "\xe2\x82\xac", "\xe2", "\xe2\x80", "\x80",
                          "\x99", "\xc3\xa9", "k", "K", "e", "y", "s", "S", "900", "a", "b",
                          " ", " ", ",", "-", "is", "the"};
  auto line = [&] {
    std::string t;
    // No spaces are put between the pieces, so neighbours can join into a character: "\xe2\x80"
    // followed by "\x99" makes the typographic apostrophe.
    for (std::size_t i = 1 + rng() % 14; i > 0; --i) t += pieces[rng() % std::size(pieces)];
    return t;
  };
  int differ = 0;
  for (int round = 0; round < 20000; ++round) {
    Book b;
    for (std::size_t i = 1 + rng() % 3; i > 0; --i) b.remember(line(), 0);
    const std::string query = line();
    const std::set<std::string> q = words(query);
    const Note* expected = nullptr;
    std::size_t best = 0;
    for (const Note& n : b.notes) {
      std::size_t count = 0;
      for (const std::string& w : words(n.text)) count += q.count(w);
      if (count >= 1 && count >= best) {
        expected = &n;
        best = count;
      }
    }
    const auto got = b.recall(query);
    const bool same = got.has_value() == (expected != nullptr) &&
                      (!expected || got->text == expected->text);
    // Counts each difference but reports only the first three, so that a broken filter does not
    // bury the log under thousands of messages. The count is checked after the loop.
    if (!same && ++differ <= 3) ADD_FAILURE() << "query [" << query << "] note [" << (expected ? expected->text : std::string("none")) << "]";
  }
  EXPECT_EQ(differ, 0);
}

// decode(encode(b)) == b for books whose texts are not empty and hold no CR or LF.
TEST(BookForm, RandomRoundTrips) {
  const std::uint64_t seed = seedFromEnv();
  SCOPED_TRACE("QY_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  auto text = [&] {
    std::string t;
    // At least one byte, since decode refuses an entry without text.
    const std::size_t len = 1 + pick(40);
    for (std::size_t i = 0; i < len; ++i) {
      char c;
      // CR and LF are drawn again because encode writes them as spaces, and the book read back
      // would differ.
      do c = static_cast<char>(rng());
      while (c == '\n' || c == '\r');
      // Two bytes in three are letters and the third is any other byte value, including zero and
      // pieces of broken characters: the stored form has to carry them unchanged.
      t.push_back(pick(3) ? static_cast<char>('a' + pick(26)) : c);
    }
    return t;
  };
  // The two limits get a quarter of the draws each; plain random numbers would hardly ever hit
  // them.
  auto anyInt64 = [&]() -> std::int64_t {
    switch (pick(4)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::int64_t>::max();
      default: return static_cast<std::int64_t>(rng());
    }
  };
  for (int round = 0; round < 300; ++round) {
    Book b;
    // The draw gives 0 to one below the maximum, so adding 1 stays within 32 bits. Zero has to be
    // left out, because decode would turn it into 1.
    b.next = static_cast<std::int32_t>(1 + pick(std::numeric_limits<std::int32_t>::max()));
    for (std::size_t i = pick(8); i > 0; --i) b.notes.push_back({anyInt64(), text()});
    for (std::size_t i = pick(8); i > 0; --i)
      b.reminders.push_back({static_cast<std::int32_t>(rng()), anyInt64(), text()});
    ASSERT_EQ(Book::decode(b.encode()), b) << b.encode();
  }
}

}  // namespace
}  // namespace qy::companion
