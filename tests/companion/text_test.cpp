// Text tools: folding, cutting, apostrophes, trimming, content words, the pattern cache.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion/companion.h"
#include "companion/internal.h"

namespace qy::companion {
namespace {

using internal::firstBytes;
using internal::plainApostrophe;
using internal::trim;

// Checks the text helpers that reading relies on: cleaning, cutting, apostrophes, trimming,
// content words and the shared pattern cache. Most tests run a table of inputs against exact
// expected bytes, including bytes that are not valid UTF-8. The last tests cover how patterns are
// cached and matched, then call read() and rx() from several threads at once.
TEST(Clean, FoldsWhiteSpaceAndTrimsBothEnds) {
  const struct {
    // These are std::string, not char pointers, so that a row can hold a NUL byte. Literals are
    // split after some hex escapes because a following "b" or "c" would be read as another hex
    // digit.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  Remember\tthat\n\nmy   keys\r\n ", "Remember that my keys"},
      {std::string("a\0b", 3), "a b"},
      {"a\x7f" "b\x01\x1f" "c", "a b c"},
      {"caf\xc3\xa9 \xff\xfe x", "caf\xc3\xa9 \xff\xfe x"},  // high bytes kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(Clean, CutsAt1200BytesOnACharacterBoundary) {
  EXPECT_EQ(clean(std::string(1500, 'x')), std::string(1200, 'x'));
  // A two-byte character over bytes 1199-1200 is dropped whole.
  const std::string across = std::string(1199, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(clean(across), std::string(1199, 'x'));
  // Folding happens before the cut: 1300 spaced letters become 1200 bytes.
  std::string spaced;
  for (int i = 0; i < 1300; ++i) spaced += "a   ";
  // Folding first turns "a   a   " into "a a ", which leaves plenty to fill 1200 bytes. Cutting
  // first would keep 300 letters, only 599 bytes once folded and trimmed.
  EXPECT_EQ(clean(spaced).size(), 1200u);
  // Very long input is cut without trouble.
  EXPECT_EQ(clean(std::string(8 << 20, 'y')).size(), 1200u);
}

TEST(FirstBytes, NeverSplitsAUtf8Sequence) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const struct {
    std::string in;
    // A limit beyond the length returns the whole string. For "ab" plus the euro sign, limits 3
    // and 4 fall inside the sign, so both go back to "ab"; limit 5 keeps it.
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 5, "ab" + euro},
      {euro + euro, 2, ""},
      {"\x80\x80\x80\x80", 2, ""},  // continuation bytes only: cut back to nothing
      {"\xff\xff\xff", 2, "\xff\xff"},  // not continuation bytes: a plain cut
  };
  for (const auto& c : cases) EXPECT_EQ(firstBytes(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(PlainApostrophe, OnlyTheRightSingleQuotationMark) {
  EXPECT_EQ(plainApostrophe("I\xe2\x80\x99m"), "I'm");
  EXPECT_EQ(plainApostrophe("\xe2\x80\x99\xe2\x80\x99"), "''");
  EXPECT_EQ(plainApostrophe("\xe2\x80\x98quoted\xe2\x80\x9d"), "\xe2\x80\x98quoted\xe2\x80\x9d");
  // A stray lead byte before the mark and an unfinished sequence at the end both stay as they are.
  EXPECT_EQ(plainApostrophe("\xe2\xe2\x80\x99x\xe2\x80"), "\xe2'x\xe2\x80");
}

TEST(Trim, RemovesSetBytesFromBothEnds) {
  // The second argument is a set of bytes to strip in any order, not a substring.
  EXPECT_EQ(trim(" ,.call mom., ", " ,."), "call mom");
  EXPECT_EQ(trim("..,,  ", " ,."), "");
  EXPECT_EQ(trim("", " "), "");
  EXPECT_EQ(trim("a . b", " ."), "a . b");
}

TEST(Words, ContentWordsOnly) {
  using S = std::set<std::string>;
  const struct {
    std::string in;
    // A set, so repeats merge: "KEYS, Keys; keys!" gives one "key". The plural step leaves
    // "glass", "gas" and "bus" whole, and one-character words are dropped while "12" stays.
    S out;
  } cases[] = {
      {"", {}},
      {"it is what it is", {}},
      {"Where are my keys?", {"key"}},
      {"The boss's car is in bay 12", {"12", "bay", "boss", "car"}},
      {"What's my wifi password", {"password", "wifi"}},
      {"don't forget the bus pass", {"bus", "don't", "forget", "pass"}},
      {"I\xe2\x80\x99m at Jos\xc3\xa9's", {"i'm", "jos\xc3\xa9"}},
      {"'quoted' glass gas", {"glass", "gas", "quoted"}},
      // The small-word test comes before the plural step.
      {"ares thats", {"are", "that"}},
      {"x y 1 2", {}},
      {"KEYS, Keys; keys!", {"key"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.in), c.out) << c.in;
}

TEST(Words, SmallWordsAreTheFixedFortyNine) {
  EXPECT_EQ(internal::kSmall.size(), 49u);
  // One-letter words are skipped because their length alone drops them, so they would prove
  // nothing about the list.
  for (auto w : internal::kSmall)
    if (w.size() >= 2) {
      EXPECT_EQ(words(std::string(w) + " zebra"), std::set<std::string>{"zebra"}) << w;
    }
}

TEST(Rx, BuildsEachPatternOnceAndHandsOutTheSameOne) {
  const internal::Pattern& a = internal::rx("ab+c");
  // The same text at another address, in a temporary that is gone after this statement: the cache
  // has to compare contents, not pointers.
  const internal::Pattern& b = internal::rx(std::string("ab+c").c_str());
  EXPECT_EQ(&a, &b);
  EXPECT_THROW(internal::rx("(unclosed"), std::runtime_error);
}

TEST(Rx, MatchesLikeECMAScript) {
  internal::Match m;
  // Whole-text matching backtracks into earlier alternatives.
  ASSERT_TRUE(internal::rx("(?:remember)(?: that)? (.+)").full("remember that", m));
  // The optional " that" first takes the word, which leaves nothing for "(.+)", so the match backs
  // up and gives the word to the group.
  EXPECT_EQ(m[1], "that");
  EXPECT_FALSE(internal::rx("stop|cancel").full("cancel it", m));
  // Case-insensitive, and "$" only at the very end.
  EXPECT_TRUE(internal::rx(" (?:to|that)$").find("CALL MOM TO", m));
  EXPECT_FALSE(internal::rx(" (?:to|that)$").find("call to\n", m));
  // Unset groups stay unset.
  ASSERT_TRUE(internal::rx("(a)?(b)").full("b", m));
  // An unset group must be distinguishable from one that matched empty text.
  EXPECT_FALSE(m.group[1].set());
  EXPECT_EQ(m[2], "b");
  // Bytes that are not UTF-8 are just bytes.
  EXPECT_TRUE(internal::rx("x.y").full("x\xffy", m));
}

TEST(Rx, SafeFromManyThreads) {
  const std::vector<std::string> lines = {"remind me to call mom at 5", "where are my keys",
                                          "Hush", "what do you know about the garage",
                                          "remember that I parked on level 3"};
  const std::int64_t now = 1718115000000;
  std::vector<Reading> expected;
  // The expected readings are made on one thread first, with the same fixed now, so any later
  // difference comes from running in parallel.
  for (const auto& l : lines) expected.push_back(read(l, now));
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed; they are read only after all threads have
  // joined.
  std::vector<int> wrong(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + t) % lines.size();
        if (!(read(lines[k], now) == expected[k])) ++wrong[static_cast<std::size_t>(t)];
        // Seven new patterns shared by four threads make first-time building and look-up overlap.
        internal::rx(("thread pattern " + std::to_string(i % 7)).c_str());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qy::companion
