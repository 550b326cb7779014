// Hearing lines and handing out due reminders, on a Book and through the Desk over a
// real companion store in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "companion/companion.h"
#include "storage/bead.h"
#include "tests/plan/small_stack.h"
#include "zone.h"

namespace qy::companion {
namespace {

namespace fs = std::filesystem;
using testing::kMinute;
using testing::local;
using testing::Zone;

// Gives each test its own folder, store and Desk, and a fixed clock in a fixed zone, so that times
// such as "at 5" or "tomorrow" come out the same on any machine.
class DeskTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the XXXXXX, so the template has to be a string
    // that can be changed, and dir is taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qy-companion-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    file = dir / "companion";
    store = std::make_unique<Bead>(file);
    desk = std::make_unique<Desk>(*store);
    now = local(2024, 6, 11, 16, 10);  // a Tuesday
  }
  void TearDown() override {
    // The Desk works on the store, so it goes first, and the folder is removed only once both are
    // gone.
    desk.reset();
    store.reset();
    fs::remove_all(dir);
  }
  // The entry as the open store gives it; "(none)" keeps a missing entry apart from an empty one.
  std::string stored() const { return store->get("book").value_or("(none)"); }
  // Makes every write of the store fail, even for root.
  void breakWrites() { fs::create_directory(dir / "companion.new"); }
  // Removes only an empty directory, which is enough because it is made empty and merely stands in
  // the way of the store's writes.
  void mendWrites() { fs::remove(dir / "companion.new"); }

  // Built along with the fixture, before SetUp turns its wall-clock time into a number through
  // local().
  Zone zone{"Europe/Berlin"};
  fs::path dir, file;
  std::unique_ptr<Bead> store;
  std::unique_ptr<Desk> desk;
  std::int64_t now = 0;
};

// The rows run in order against one Desk and lean on each other: the question about the keys needs
// the note from the first row, and the count of one reminder shows that the request without a time
// set none.
TEST_F(DeskTest, SampleExchanges) {
  const struct {
    const char* line;
    const char* say;
    // Most rows produce only a sentence, so the rest defaults to nothing. Text in ask means the
    // line was not for the companion and is passed on word for word.
    const char* ask = "";
    bool protect = false, quiet = false, reminderSet = false;
  } cases[] = {
      {"Remember that my keys are in the drawer.", "I'll remember that."},
      {"Where are my keys?", "You told me: my keys are in the drawer"},
      {"What do you know?", "Notes kept: 1. The last one: my keys are in the drawer"},
      {"What do you know about the garage?", "You haven't told me anything about that."},
      {"Remind me to call mom at 5",
       "I'll remind you at 17:00. I'll speak up then, with the window open or closed.", "", false, false, true},
      {"Remind me to call mom",
       "When? Say it again with a time, like in twenty minutes, or at five."},
      {"What are my reminders?", "Reminders waiting: 1. The next is at 17:00: call mom"},
      {"Protect me", "Turning the tunnel on.", "", true},
      {"When is the next full moon?", "", "When is the next full moon?"},
      {"Hush", "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Reply r = desk->hear(c.line, now, false);
    EXPECT_EQ(r.say, c.say);
    EXPECT_EQ(r.ask, c.ask);
    EXPECT_EQ(r.protect, c.protect);
    EXPECT_EQ(r.quiet, c.quiet);
    EXPECT_EQ(r.reminderSet, c.reminderSet);
  }
  EXPECT_EQ(desk->notes(), 1u);
  EXPECT_EQ(desk->reminders(), 1u);
  // The note carries the time it was told. The reminder has number 1 and is due at 17:00, because
  // five o'clock, heard at 16:10, means the coming one in the afternoon.
  EXPECT_EQ(stored(), "qy-companion 1\nnext 2\nnote " + std::to_string(now) +
                          " my keys are in the drawer\nreminder 1 " +
                          std::to_string(local(2024, 6, 11, 17, 0)) + " call mom\n");

  // At 17:00 the ticker hears of it once, and the Book is stored without it.
  EXPECT_TRUE(desk->due(local(2024, 6, 11, 16, 59, 59)).empty());
  EXPECT_EQ(desk->due(local(2024, 6, 11, 17, 0)), std::vector<std::string>{"Reminder: call mom"});
  EXPECT_EQ(desk->reminders(), 0u);
  // A second store opened on the same file shows what is really on disk, not what the first one
  // holds in memory.
  Bead reread(file);
  EXPECT_EQ(Book::decode(reread.get("book").value()).reminders.size(), 0u);
  EXPECT_EQ(Book::decode(reread.get("book").value()).notes.size(), 1u);
}

TEST_F(DeskTest, LookUpsAndQuestionsWriteNothing) {
  desk->hear("remember that the code is 4711", now, false);
  fs::remove(file);  // the store keeps its entry; any write would bring the file back
  // A "where" question that no note answers is handed on as an ordinary question. Asking what is
  // known about something gets a "You haven't told me" reply instead.
  const Reply party = desk->hear("Where is the party?", now, false);
  EXPECT_EQ(party.say, "");
  EXPECT_EQ(party.ask, "Where is the party?");
  EXPECT_EQ(desk->hear("What's my code?", now, false).say, "You told me: the code is 4711");
  // Asking for due reminders when there are none must not write either; the ticker would otherwise
  // rewrite the file each time it looks.
  EXPECT_TRUE(desk->due(now + 1000 * kMinute).empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DeskTest, ForgetEverythingWipesTheStore) {
  desk->hear("remember that a", now, false);
  desk->hear("remind me to b in 5 minutes", now, false);
  desk->hear("remind me to c in 6 minutes", now, false);
  const Reply r = desk->hear("Forget everything", now, false);
  EXPECT_EQ(r.say, "Done. I've deleted everything you told me.");
  // The file itself goes, not just its contents, and the store in memory forgets the entry too.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store->get("book"));
  EXPECT_EQ(desk->notes(), 0u);
  EXPECT_EQ(desk->reminders(), 0u);
  desk->hear("remind me to d in 5 minutes", now, false);
  // A wipe starts the numbering again at 1. Cancelling does not: there the next reminder gets 3.
  EXPECT_EQ(desk->load().reminders.at(0).id, 1);

  // The direct call has to leave the same state as the spoken request.
  desk->forget();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(desk->reminders(), 0u);
}

TEST_F(DeskTest, CancelKeepsNotesAndNumbering) {
  desk->hear("remember that a", now, false);
  desk->hear("remind me to b in 5 minutes", now, false);
  desk->hear("remind me to c in 6 minutes", now, false);
  EXPECT_EQ(desk->hear("Cancel my reminders", now, false).say, "Your reminders are cancelled.");
  EXPECT_EQ(desk->reminders(), 0u);
  EXPECT_EQ(desk->notes(), 1u);
  EXPECT_EQ(desk->hear("what are my reminders", now, false).say, "You have no reminders.");
  desk->hear("remind me to d in 5 minutes", now, false);
  // "b" and "c" had the numbers 1 and 2. Both are cancelled, yet their numbers are not used again.
  EXPECT_EQ(desk->load().reminders.at(0).id, 3);
}

TEST_F(DeskTest, DueTogetherAndOnAnotherDay) {
  // A day without an hour means nine in the morning, and a time on another day is told with its
  // weekday.
  EXPECT_EQ(desk->hear("Remind me that the car needs oil tomorrow", now, false).say,
            "I'll remind you at Wednesday 09:00. I'll speak up then, with the window open or closed.");
  desk->hear("remind me to water the plants tomorrow", now, false);
  desk->hear("remind me to sleep at 11 pm", now, false);
  // The one set last is named, because the earliest due time decides and not the order of setting.
  EXPECT_EQ(desk->hear("what are my reminders", now, false).say,
            "Reminders waiting: 3. The next is at 23:00: sleep");
  // Sleep was due the evening before and comes first. The other two share nine o'clock and keep
  // the order in which they were set.
  EXPECT_EQ(desk->due(local(2024, 6, 12, 9, 0)),
            (std::vector<std::string>{"Reminder: sleep", "Reminder: the car needs oil",
                                      "Reminder: water the plants"}));
  EXPECT_TRUE(desk->due(local(2024, 6, 13, 9, 0)).empty());
}

TEST_F(DeskTest, ADamagedStoredFormReadsEmptyAndIsReplaced) {
  // One line that cannot be read refuses the form, so the good note "a" is lost with it.
  store->put("book", "qy-companion 1\nnote 1 a\nnonsense\n");
  EXPECT_EQ(desk->notes(), 0u);
  EXPECT_EQ(desk->hear("what did i say", now, false).say, "You haven't told me anything yet.");
  desk->hear("remember that b", now, false);
  // The next change writes a new form over the damaged one, and nothing of the old text is left in
  // it.
  EXPECT_EQ(stored(), "qy-companion 1\nnext 1\nnote " + std::to_string(now) + " b\n");
}

TEST_F(DeskTest, AFailedWriteInDueLosesNoReminder) {
  desk->hear("remind me to call mom in 5 minutes", now, false);
  breakWrites();
  // A try block instead of EXPECT_THROW, so that the message can be checked: it names the file
  // without its folder.
  try {
    desk->due(now + 5 * kMinute);
    FAIL() << "the write should have failed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not write companion");
  }
  // The reminder is taken out for good only once the store has been written. Until then it stays,
  // and the next asking hands it out.
  EXPECT_EQ(desk->reminders(), 1u);
  mendWrites();
  EXPECT_EQ(desk->due(now + 5 * kMinute), std::vector<std::string>{"Reminder: call mom"});
  EXPECT_EQ(Book::decode(Bead(file).get("book").value()).reminders.size(), 0u);
}

TEST_F(DeskTest, AFailedWriteInHearRaisesButTheChangeIsSeen) {
  breakWrites();
  EXPECT_THROW(desk->hear("remember that x", now, false), std::runtime_error);
  // The error reaches the caller, but the Desk already answers from the changed Book, so the note
  // counts although it is not on disk.
  EXPECT_EQ(desk->notes(), 1u);
}

// A text cut to nothing (no character boundary in its first 600 bytes) is not kept: an
// empty text in the stored form would make the next load drop the whole Book.
TEST_F(DeskTest, TextCutToNothingIsNotKept) {
  desk->hear("remember that my bike is blue", now, false);
  const std::string before = stored();
  // 700 continuation bytes: too long to be kept whole, and without a place where a character
  // starts.
  const std::string junk(700, '\x80');
  // The text can stand after the time or before it, and both orders have to end in the same
  // refusal.
  for (const std::string& line : {"remember that " + junk, "remind me in 5 minutes to " + junk,
                                  "remind me to " + junk + " in 5 minutes"}) {
    // The first 26 characters tell the three lines apart and keep most of the junk out of the log.
    SCOPED_TRACE(line.substr(0, 26));
    const Reply r = desk->hear(line, now, false);
    EXPECT_EQ(r.say, "I could not read any text in that to keep.");
    EXPECT_FALSE(r.reminderSet);
    // The stored form is the same as before, so a refused reminder does not use up a number
    // either.
    EXPECT_EQ(stored(), before);
  }
  EXPECT_EQ(desk->notes(), 1u);
  EXPECT_EQ(desk->reminders(), 0u);
  EXPECT_EQ(desk->hear("what do you know about my bike", now, false).say,
            "You told me: my bike is blue");
}

// Lines and answers near the 1 MiB cap, on a worker's small stack: the patterns see at most
// a cleaned line, and neither they nor the JSON reader recurse per byte.
TEST_F(DeskTest, HugeInputOnASmallStack) {
  // The 64 bytes left free make room for the words in front, the longest of which take 26, so each
  // line stays under 1 MiB.
  const std::size_t big = 1024 * 1024 - 64;
  qy::testing::onSmallStack([&] {
    for (const std::string& line :
         {"remember that " + std::string(big, 'a'), "remind me in 5 minutes to " + std::string(big, '('),
          "what do you know about " + std::string(big, 'x'), std::string(big, ' ') + "am i safe",
          "remember that " + std::string(big, '\xe2')}) {
      const Reply r = desk->hear(line, now, false);
      // What is said depends on the line; the test asks only that each one gets an answer or is
      // passed on as a question.
      EXPECT_FALSE(r.say.empty() && r.ask.empty()) << line.substr(0, 30);
    }
    // Over half a million brackets deep. A reader that called itself for each level would run out
    // of stack here; this has to come back as an empty answer.
    EXPECT_EQ(answer(std::string(big / 2, '[') + std::string(big / 2, ']')), "");
    EXPECT_EQ(answer("{\"reply\":" + std::string(big, '[')), "");
    // A well-formed answer of this length is cut to 1200 characters, not refused.
    EXPECT_EQ(answer("{\"reply\":\"" + std::string(big, 'r') + "\"}"), std::string(1200, 'r'));
  });
  // The lines of "a" and of \xe2 are the two notes. \xe2 begins a character, so unlike \x80 it
  // gives the cut at 600 bytes a place to fall.
  EXPECT_EQ(Book::decode(stored()).notes.size(), 2u);
}

// The replies that depend on the tunnel and on what the Book holds.
TEST(Hear, Replies) {
  Zone zone("UTC");
  const std::int64_t now = local(2024, 6, 11, 16, 10);
  const struct {
    const char* line;
    bool tunnelOn;
    const char* say;
    bool protect;
    Kept::Change change;
  } cases[] = {
      {"Am I safe?", true, "Yes. The tunnel is on.", false, Kept::unchanged},
      {"Am I safe?", false, "No. The tunnel is off.", false, Kept::unchanged},
      {"turn the vpn on", true, "The tunnel is already on.", false, Kept::unchanged},
      {"turn the vpn on", false, "Turning the tunnel on.", true, Kept::unchanged},
      {"What do you remember about the party", false, "You haven't told me anything about that.",
       false, Kept::unchanged},
      {"what did i say", false, "You haven't told me anything yet.", false, Kept::unchanged},
      {"remember that", false, "I'll remember that.", false, Kept::changed},
      {"remind me at 5 to go", false, "I'll remind you at 17:00.", false, Kept::changed},
      {"please forget it all", false, "Done. I've deleted everything you told me.", false,
       Kept::wiped},
  };
  // One Book for the whole table. The question "what did i say" has to come before the row that
  // adds the first note, and the last row wipes what the two before it added.
  Book book;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Kept kept;
    kept.change = Kept::wiped;  // hear sets it afresh
    const Reply r = hear(book, c.line, now, c.tunnelOn, kept);
    EXPECT_EQ(r.say, c.say);
    EXPECT_EQ(r.protect, c.protect);
    EXPECT_EQ(kept.change, c.change);
  }
  // After the wipe the Book equals a new one, as the last row requires.
  EXPECT_EQ(book, Book{});
}

TEST(Hear, ListNamesTheEarliestFirstStored) {
  Zone zone("UTC");
  const std::int64_t now = local(2024, 6, 11, 16, 10);
  Book book;
  book.remind(now + 90 * kMinute, "later");
  book.remind(now + 30 * kMinute, "first of two");
  // Due at the same time as the one before it, so only the order of setting can tell the two
  // apart.
  book.remind(now + 30 * kMinute, "second of two");
  Kept kept;
  // Thirty minutes after 16:10 is 16:40. Of the two due then, the one stored first is named, and
  // the same order holds when they are handed out.
  EXPECT_EQ(hear(book, "list my reminders", now, false, kept).say,
            "Reminders waiting: 3. The next is at 16:40: first of two");
  EXPECT_EQ(due(book, now + 30 * kMinute),
            (std::vector<std::string>{"Reminder: first of two", "Reminder: second of two"}));
}

}  // namespace
}  // namespace qy::companion
