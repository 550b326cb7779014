// Reading typed lines: the ten patterns in order, whole-line matching, captures as typed.
#include <gtest/gtest.h>

#include <string>

#include "companion/companion.h"
#include "zone.h"

namespace qy::companion {
namespace {

using testing::local;
using testing::Zone;

// Feeds sample lines to read() and compares the intent, kept text, about flag and due time with
// expected values. The first two tests set a Zone before local() builds the fixed "now", so their
// results do not hang on the machine's zone or clock. This helper lets a failed comparison print
// an intent's name instead of a number. It indexes the table by enum value, so the entries must
// stay in the enum's order and cover each value.
const char* name(Intent i) {
  static const char* names[] = {"keepNote",        "lookUp",       "setReminder",
                                "reminderWithoutTime", "listReminders", "cancelReminders",
                                "forgetAll",       "askProtected", "turnTunnelOn",
                                "beQuiet",         "passOn"};
  return names[static_cast<int>(i)];
}

// A longer line can hold a shorter command and still mean something else: "Cancel" is beQuiet, but
// "cancel my reminders" is cancelReminders.
TEST(Read, IntentsInOrder) {
  Zone zone("Europe/Berlin");
  const std::int64_t now = local(2024, 6, 11, 16, 10);
  const struct {
    std::string line;
    Intent intent;
    // Notes and reminders keep their letter case, look-ups are lowered ("Bob" becomes "bob"), and
    // a line passed on keeps its closing punctuation. "remember that" yields "that", because a
    // note needs some text.
    std::string text;
    // True for questions about what is known or was told, with or without a subject; rows that
    // leave it out expect false.
    bool about = false;
  } cases[] = {
      {"  Remember   that I\xe2\x80\x99m allergic to nuts.  ", Intent::keepNote,
       "I'm allergic to nuts"},
      {"remember that my keys are in the drawer", Intent::keepNote, "my keys are in the drawer"},
      {"remember that", Intent::keepNote, "that"},
      {"Please make a note that Gate B12!", Intent::keepNote, "Gate B12"},
      {"don't forget the bus pass", Intent::keepNote, "the bus pass"},
      {"Keep in mind: nothing", Intent::passOn, "Keep in mind: nothing"},
      {"Remind me.", Intent::passOn, "Remind me."},
      {"remind me", Intent::passOn, "remind me"},
      {"Remind me to call mom", Intent::reminderWithoutTime, ""},
      {"REMIND ME IN 10 MINUTES TO CALL MOM", Intent::setReminder, "CALL MOM"},
      {"Cancel", Intent::beQuiet, ""},
      {"never mind", Intent::beQuiet, ""},
      {"Nevermind!", Intent::beQuiet, ""},
      {"That\xe2\x80\x99s all.", Intent::beQuiet, ""},
      {"cancel my reminders", Intent::cancelReminders, ""},
      {"Clear all the reminders", Intent::cancelReminders, ""},
      {"forget my reminders", Intent::cancelReminders, ""},
      {"forget everything about me", Intent::forgetAll, ""},
      {"Please wipe all you know", Intent::forgetAll, ""},
      {"forget everything you know about me", Intent::forgetAll, ""},
      {"Am I safe?", Intent::askProtected, ""},
      {"is vpn on", Intent::askProtected, ""},
      {"Protect me", Intent::turnTunnelOn, ""},
      {"protect my laptop", Intent::turnTunnelOn, ""},
      {"turn the vpn on", Intent::turnTunnelOn, ""},
      {"turn on protection", Intent::turnTunnelOn, ""},
      {"what are my reminders", Intent::listReminders, ""},
      {"My reminders?", Intent::listReminders, ""},
      {"what do you know", Intent::lookUp, "", true},
      {"What do you know about the garage code?", Intent::lookUp, "the garage code", true},
      {"what did i tell you about   Bob", Intent::lookUp, "bob", true},
      {"What do you remember about the party", Intent::lookUp, "the party", true},
      {"what did i say", Intent::lookUp, "", true},
      {"where are my keys", Intent::lookUp, "where are my keys"},
      {"Where did I leave the Car?", Intent::lookUp, "where did i leave the car"},
      {"When\xe2\x80\x99s my dentist", Intent::lookUp, "when's my dentist"},
      {"Hello there!", Intent::passOn, "Hello there!"},
      {"?!", Intent::passOn, "?!"},
      {"", Intent::passOn, ""},
      {" \t\n", Intent::passOn, ""},
      {"please stop it", Intent::passOn, "please stop it"},
      {"\xff\xfe remember", Intent::passOn, "\xff\xfe remember"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Reading r = read(c.line, now);
    EXPECT_STREQ(name(r.intent), name(c.intent));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.about, c.about);
    // Readings other than setReminder must leave the due time at 0. The one setReminder row here
    // does not check its time; the next test does that.
    if (r.intent != Intent::setReminder) {
      EXPECT_EQ(r.at, 0);
    }
  }
}

TEST(Read, ReminderHasTheDueTime) {
  Zone zone("America/New_York");
  const std::int64_t now = local(2024, 6, 11, 16, 10);
  const Reading r = read("Please remind me to call Mom at 5:30 pm!", now);
  EXPECT_EQ(r.intent, Intent::setReminder);
  // The time phrase, the leading "to" and the closing "!" are all taken out of the text.
  EXPECT_EQ(r.text, "call Mom");
  EXPECT_EQ(r.at, local(2024, 6, 11, 17, 30));
}

TEST(Read, LongLinesAreReadAsTheirFirst1200Bytes) {
  const std::int64_t now = 1718115000000;
  const Reading note = read("remember that " + std::string(1500, 'k'), now);
  EXPECT_EQ(note.intent, Intent::keepNote);
  // The prefix "remember that " uses 14 of the 1200 bytes, which leaves 1186 for the note.
  EXPECT_EQ(note.text, std::string(1200 - 14, 'k'));
  // Near misses for every pattern, at any length, end without trouble.
  std::string near;
  while (near.size() < (1u << 20)) near += "remind me at at 5x in 1000 minutes tomorrowx where ";
  EXPECT_EQ(read(near, now).intent, Intent::reminderWithoutTime);
  // A line without any command is cut to the same 1200 bytes.
  EXPECT_EQ(read(std::string(1 << 20, '.'), now).text.size(), 1200u);
}

}  // namespace
}  // namespace qy::companion
