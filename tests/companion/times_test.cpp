// Times in words, in several real time zones and across daylight-saving changes.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "companion/companion.h"
#include "zone.h"

namespace qy::companion {
namespace {

using testing::kMinute;
using testing::local;
using testing::utc;
using testing::Zone;

// Checks how number(), whenAndWhat() and clock() turn words into numbers, phrases into due times
// and moments into display text. Each zone-dependent test holds a Zone while it calls the code,
// because the C library's calendar reads the process-wide zone. Moments come from local() when
// wall-clock time matters and from utc() when the expected value must not depend on the zone. Here
// -1 means "not a number": up to four digits are accepted, so "007" is 7 but "00000" is refused.
TEST(Number, DigitsAndWords) {
  const struct {
    const char* in;
    int out;
  } cases[] = {
      {"0", 0},      {"007", 7},        {"9999", 9999},   {"10000", -1},    {"00000", -1},
      {"five", 5},   {"FIVE", 5},       {"Forty-Five", 45}, {"forty five", 45}, {"a", 1},
      {"an", 1},     {"ninety", 90},    {"thirteen", -1}, {"", -1},         {"5a", -1},
      {"-5", -1},    {"fortyfive", -1}, {" 5", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.out) << c.in;
}

// Due times are given as a delay from now, or as local day offset, hour and minute.
struct Due {
  const char* text;
  // Zero or more selects an exact delay from now; the default selects the local time built from
  // the three fields below.
  int delay = -1;  // minutes; -1: a local time below
  // Days are added to the 11th, and mktime() works out the resulting date.
  int days = 0, hour = 0, minute = 0;
  const char* what = nullptr;  // nullptr: no reading
};

// Runs each TEST_P once for every zone name in the list given to INSTANTIATE_TEST_SUITE_P.
class InZone : public ::testing::TestWithParam<const char*> {};

// now = Tuesday 2024-06-11 16:10:00.123 local time, in each zone.
TEST_P(InZone, ReminderTable) {
  // Must come before local(), which uses whatever zone is set at that moment.
  Zone zone(GetParam());
  // The extra 123 ms puts now just past 16:10:00.000, so "at 16:10" has already gone by and moves
  // to tomorrow.
  const std::int64_t now = local(2024, 6, 11, 16, 10) + 123;
  const Due cases[] = {
      {"to call mom in 20 minutes", 20, 0, 0, 0, "call mom"},
      {"in half an hour to stretch", 30, 0, 0, 0, "stretch"},
      {"to take the bins out at 5", -1, 0, 17, 0, "take the bins out"},
      {"to call mom at 5:30 pm", -1, 0, 17, 30, "call mom"},
      {"at 8 to read", -1, 0, 20, 0, "read"},
      {"that the car needs oil tomorrow", -1, 1, 9, 0, "the car needs oil"},
      {"to pay rent tomorrow at 9pm", -1, 1, 21, 0, "pay rent"},
      {"in 10 minutes"},
      {"to call at 25"},
      // Edge cases of the phrases.
      {"in 1000 minutes to stretch"},
      {"in 0 minutes to stretch at 5"},  // a zero delay ends the search
      {"in forty five minutes to leave", 45, 0, 0, 0, "leave"},
      {"in forty-five minutes to leave", 45, 0, 0, 0, "leave"},
      {"in an hour to leave", 60, 0, 0, 0, "leave"},
      {"in 2 days to pay", 2880, 0, 0, 0, "pay"},
      {"In 5 Minutes To Call Mom", 5, 0, 0, 0, "Call Mom"},
      {"in thirteen minutes to go"},
      {"at 12 to eat", -1, 1, 0, 0, "eat"},
      {"at 12 am to sleep", -1, 1, 0, 0, "sleep"},
      {"at 12 pm to eat", -1, 1, 12, 0, "eat"},
      {"at 17:45 to cook", -1, 0, 17, 45, "cook"},
      {"at 13 pm to cook"},
      {"at 0 am to cook"},
      {"at 7:60 to cook"},
      {"at 5 o'clock to walk", -1, 0, 17, 0, "walk"},
      {"at 9 a.m. to run", -1, 1, 9, 0, "run"},
      {"at 9 P.M to run", -1, 0, 21, 0, "run"},
      {"at 10.15 to stretch", -1, 0, 22, 15, "stretch"},
      {"at 0 to check", -1, 1, 0, 0, "check"},
      {"at 16:10 to check", -1, 1, 16, 10, "check"},  // 16:10:00 is before now's .123
      {"at 4:10 to check", -1, 1, 4, 10, "check"},  // 16:10 today has passed too
      {"tomorrow at 5 to run", -1, 1, 5, 0, "run"},  // no am/pm guessing tomorrow
      {"at 4 tomorrow to run", -1, 1, 4, 0, "run"},
      {"tomorrow morning at 8 to run", -1, 0, 20, 0, "tomorrow morning to run"},
      {"to leave in 10 minutes at 5", 10, 0, 0, 0, "leave at 5"},
      {"at 5th street to turn"},
      {"at 5TH street to turn"},
      {"to look at 5pm's list", -1, 0, 17, 0, "look 's list"},
      {"about the party, tomorrow.", -1, 1, 9, 0, "the party"},
      {"that tomorrow is trash day", -1, 1, 9, 0, "is trash day"},
      {"to call that at 6", -1, 0, 18, 0, "call"},
      {"tomorrowland at noon"},
      {""},
  };
  // An hour without am or pm means whichever of its two readings comes next: at 16:10, "at 5" is
  // 17:00 today, while "at 12" is midnight, 00:00 tomorrow. With "tomorrow" the hour is taken as
  // written, so "tomorrow at 5" is 05:00. When a delay and a clock time both appear, the delay
  // wins and "at 5" stays in the text.
  for (const Due& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = whenAndWhat(c.text, now);
    // No reading is expected when nothing is left to be reminded of, as in "in 10 minutes", or
    // when the time is impossible, as in "at 7:60".
    if (!c.what) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->intent, Intent::setReminder);
    EXPECT_EQ(r->text, c.what);
    EXPECT_FALSE(r->about);
    // A delay keeps now's 123 ms, while a clock time falls on the exact minute.
    if (c.delay >= 0) EXPECT_EQ(r->at, now + c.delay * kMinute);
    else EXPECT_EQ(r->at, local(2024, 6, 11 + c.days, c.hour, c.minute));
  }
}

TEST_P(InZone, AtTwelveBeforeNoonIsNoonToday) {
  Zone zone(GetParam());
  // At 10:00, noon comes before midnight, so the same "at 12" that meant tomorrow in the table
  // means today here.
  const std::int64_t now = local(2024, 1, 9, 10, 0);
  const auto r = whenAndWhat("at 12 to eat", now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at, local(2024, 1, 9, 12, 0));
}

TEST_P(InZone, ClockNamesTheWeekdayOnlyForAnotherDay) {
  Zone zone(GetParam());
  const std::int64_t now = local(2024, 6, 11, 16, 10);
  EXPECT_EQ(clock(local(2024, 6, 11, 17, 30), now), "17:30");
  EXPECT_EQ(clock(local(2024, 6, 11, 0, 5), now), "00:05");
  EXPECT_EQ(clock(local(2024, 6, 12, 9, 0), now), "Wednesday 09:00");
  // The weekday is shown for an earlier day as well, not only for a later one.
  EXPECT_EQ(clock(local(2024, 6, 10, 23, 59), now), "Monday 23:59");
  // Same day of the year, another year.
  EXPECT_EQ(clock(local(2025, 6, 12, 16, 10), local(2024, 6, 11, 8, 0)), "Thursday 16:10");
}

INSTANTIATE_TEST_SUITE_P(Zones, InZone,
                         ::testing::Values("UTC", "America/New_York", "Europe/Berlin",
                                           "Asia/Kolkata", "Australia/Lord_Howe"),
                         [](const auto& p) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "Europe/Berlin" becomes "Europe_Berlin".
                           std::string n = p.param;
                           for (char& c : n)
                             if (c == '/') c = '_';
                           return n;
                         });

// Across a daylight-saving change the calendar carries the day and the hour: the due
// times below are the wall-clock times asked for, not fixed numbers of hours later.
TEST(DaylightSaving, CarriedByTheCalendar) {
  const struct {
    const char* zone;
    // UTC, because the table is built before any Zone is set. In the first row 23:00 UTC is 18:00
    // in New York, and 09:00 the next day is 13:00 UTC: 14 real hours, though the wall clock moves
    // on by 15.
    std::int64_t now;
    const char* text;
    std::int64_t due;  // UTC
  } cases[] = {
      // New York springs forward on Sunday 2024-03-10 at 02:00 EST.
      {"America/New_York", utc(2024, 3, 9, 23, 0), "tomorrow to run", utc(2024, 3, 10, 13, 0)},
      {"America/New_York", utc(2024, 3, 9, 23, 0), "at 5 to run", utc(2024, 3, 10, 9, 0)},
      {"America/New_York", utc(2024, 3, 10, 6, 30), "at 1 to run", utc(2024, 3, 10, 17, 0)},
      // ... and falls back on Sunday 2024-11-03 at 02:00 EDT.
      {"America/New_York", utc(2024, 11, 3, 0, 0), "tomorrow to run", utc(2024, 11, 3, 14, 0)},
      {"America/New_York", utc(2024, 11, 3, 3, 0), "at 11 to run", utc(2024, 11, 3, 16, 0)},
      // Berlin springs forward on Sunday 2024-03-31 at 02:00 CET.
      {"Europe/Berlin", utc(2024, 3, 31, 0, 30), "at 1 to run", utc(2024, 3, 31, 11, 0)},
      {"Europe/Berlin", utc(2024, 3, 30, 19, 0), "tomorrow to run", utc(2024, 3, 31, 7, 0)},
      // ... and falls back on Sunday 2024-10-27 at 03:00 CEST.
      {"Europe/Berlin", utc(2024, 10, 26, 18, 0), "tomorrow to run", utc(2024, 10, 27, 8, 0)},
      {"Europe/Berlin", utc(2024, 10, 26, 18, 0), "at 7 to run", utc(2024, 10, 27, 6, 0)},
      {"Europe/Berlin", utc(2024, 10, 26, 23, 30), "at 1 to run", utc(2024, 10, 27, 12, 0)},
      {"Europe/Berlin", utc(2024, 10, 26, 18, 0), "tomorrow at 9pm to run",
       utc(2024, 10, 27, 20, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.text);
    // Lives for one pass of the loop, so the earlier zone is back before the next row sets its
    // own.
    Zone zone(c.zone);
    const auto r = whenAndWhat(c.text, c.now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at, c.due);
    EXPECT_EQ(r->text, "run");
  }
}

TEST(DaylightSaving, DelaysAreExact) {
  for (const char* name : {"America/New_York", "Europe/Berlin"}) {
    Zone zone(name);
    // Each moment is half an hour before a clock change in one of the two zones, so the delays
    // below cross it. The extra 7 ms must survive in the result.
    for (std::int64_t now : {utc(2024, 3, 10, 6, 30) + 7, utc(2024, 3, 31, 0, 30) + 7,
                             utc(2024, 10, 27, 0, 30) + 7, utc(2024, 11, 3, 5, 30) + 7}) {
      EXPECT_EQ(whenAndWhat("in 1 hour to run", now)->at, now + 60 * kMinute);
      // "a day" is exactly 1440 minutes, unlike "tomorrow", which follows the calendar across a
      // change.
      EXPECT_EQ(whenAndWhat("in a day to run", now)->at, now + 1440 * kMinute);
    }
  }
}

TEST(DaylightSaving, ClockShowsLocalWallTime) {
  // This is 16:10 in New York, 22:10 in Berlin and already 05:10 on 12 June in Tokyo. So 22:30 UTC
  // is another day in Berlin and gets a weekday, but the same day in Tokyo.
  const std::int64_t now = utc(2024, 6, 11, 20, 10);
  const struct {
    const char* zone;
    std::int64_t at;
    const char* out;
  } cases[] = {
      {"America/New_York", utc(2024, 6, 11, 21, 30), "17:30"},
      {"Europe/Berlin", utc(2024, 6, 11, 21, 30), "23:30"},
      {"America/New_York", utc(2024, 6, 11, 22, 30), "18:30"},
      {"Europe/Berlin", utc(2024, 6, 11, 22, 30), "Wednesday 00:30"},
      {"Asia/Tokyo", utc(2024, 6, 11, 22, 30), "07:30"},
  };
  for (const auto& c : cases) {
    Zone zone(c.zone);
    EXPECT_EQ(clock(c.at, now), c.out) << c.zone;
  }
}

// The window toolkit sets the user's locale; weekday names must stay English.
TEST(Clock, EnglishWhateverTheLocale) {
  Zone zone("UTC");
  // Copied at once, because a later setlocale() call may overwrite the string it returned.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    // Few test machines carry a German locale; build a small one for this test.
    const std::string dir = QY_BINARY_DIR "/test-locales";
    // The locale is built only when its folder is not there yet, so later runs reuse it.
    const std::string make = "mkdir -p '" + dir + "' && { [ -d '" + dir +
                             "/de_DE' ] || localedef -i de_DE -f ISO-8859-1 '" + dir +
                             "/de_DE'; } >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no German locale can be made here";
    ::setenv("LOCPATH", dir.c_str(), 1);
    // The result is stored so that LOCPATH, needed only for this look-up, is removed whether or
    // not it worked.
    const bool made = std::setlocale(LC_ALL, "de_DE") != nullptr;
    ::unsetenv("LOCPATH");
    if (!made) GTEST_SKIP() << "no German locale can be made here";
  }
  std::tm wednesday{};
  // "%A" needs only the day of the week, counted from Sunday as 0, so 3 is Wednesday.
  wednesday.tm_wday = 3;
  char plain[32];
  std::strftime(plain, sizeof plain, "%A", &wednesday);
  // Has to run before the saved locale is restored on the next line, or the German setting would
  // not be tested.
  const std::string out = clock(utc(2024, 6, 12, 9, 0), utc(2024, 6, 11, 9, 0));
  std::setlocale(LC_ALL, saved.c_str());
  // Without this check, a locale that failed to take effect would let the English result pass
  // unnoticed.
  EXPECT_STREQ(plain, "Mittwoch");  // the locale is really in force
  EXPECT_EQ(out, "Wednesday 09:00");
}

TEST(WhenAndWhat, AbsurdNowGivesNothingInsteadOfOverflowing) {
  Zone zone("UTC");
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Two days added to a moment one second below the largest value would overflow, so no reading
  // may come back.
  EXPECT_FALSE(whenAndWhat("in 2 days to run", max - 1000));
  for (std::int64_t now : {max, min})
    for (const char* text : {"at 5 to run", "tomorrow to run", "in 5 minutes to run"}) {
      const auto r = whenAndWhat(text, now);  // no crash, no overflow
      // Either outcome is accepted for these extremes; if there is a reading, its text must still
      // be right.
      if (r) {
        EXPECT_EQ(r->text, "run");
      }
    }
}

}  // namespace
}  // namespace qy::companion
