// Times in words: delays, times of day and "tomorrow", read in the computer's local
// time. Every step across midnight or a daylight-saving change is left to mktime, so
// "tomorrow at 9" is 09:00 on the next calendar day whatever the clocks did overnight.
#include <cstdint>
#include <ctime>
#include <limits>
#include <locale.h>

#include "companion/companion.h"
#include "companion/internal.h"

namespace qy::companion {

namespace {

using internal::Match;
using internal::rx;

constexpr const char* kDelay =
    "\\bin (?:(\\d{1,3}|a|an|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|"
    "fifteen|twenty|thirty|forty|forty[- ]five|sixty|ninety) (minute|hour|day)s?|"
    "(half an hour))\\b";
constexpr const char* kClock =
    "\\b(tomorrow )?at (\\d{1,2}|one|two|three|four|five|six|seven|eight|nine|ten|eleven|"
    "twelve)(?:[:.](\\d{2}))? ?(a\\.?m\\.?|p\\.?m\\.?|o'clock)?( tomorrow)?(?![a-z0-9])";
constexpr const char* kDay = "\\btomorrow\\b";
constexpr const char* kLead = "^(?:to|that|about) ";
constexpr const char* kTail = " (?:to|that)$";

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool localFields(std::int64_t ms, std::tm& out) {
  // localtime_r alone may keep the zone it first read; mktime re-reads it every time.
  // Read it here too, so a zone changed while the program runs is used throughout.
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  return localtime_r(&t, &out) != nullptr;
}

// The moment of the given local fields, daylight saving decided by the system;
// out-of-range hours and days carry into the calendar. Nothing if it has no millisecond
// form (only for absurd "now" values).
std::optional<std::int64_t> moment(std::tm fields, int hour, int addDays) {
  fields.tm_hour = hour;
  fields.tm_mday += addDays;
  fields.tm_isdst = -1;
  const std::time_t t = std::mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  if (t > kMax / 1000 || t < kMin / 1000) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

// The due time of a clock phrase, or nothing when the phrase is unusable.
std::optional<std::int64_t> timeOfDay(const Match& m, std::int64_t now) {
  int hour = number(m[2]);
  int minutes = 0;
  if (m.group[3].set()) minutes = (m[3][0] - '0') * 10 + (m[3][1] - '0');
  const bool tomorrow = m.group[1].set() || m.group[5].set();
  std::string suffix;
  for (char c : m[4])
    if (c != '.') suffix.push_back(internal::lower(c));
  const bool ampm = suffix == "am" || suffix == "pm";
  if (hour < 0 || hour > 23 || minutes > 59) return std::nullopt;
  if (ampm && (hour < 1 || hour > 12)) return std::nullopt;
  if (suffix == "pm" && hour < 12) hour += 12;
  if (suffix == "am" && hour == 12) hour = 0;

  std::tm base{};
  if (!localFields(now, base)) return std::nullopt;
  base.tm_sec = 0;
  base.tm_min = minutes;

  if (tomorrow) return moment(base, hour, 1);  // no am/pm guessing: "tomorrow at 5" is 05:00
  auto today = moment(base, hour, 0);
  if (!today) return std::nullopt;
  if (*today > now) return today;
  if (ampm || hour == 0 || hour >= 13) return moment(base, hour, 1);
  // "at 5" is the next 5 o'clock that has not passed, morning or afternoon.
  auto later = moment(base, hour + 12, 0);
  if (!later) return std::nullopt;
  if (*later > now) return later;
  return moment(base, hour + 24, 0);
}

}  // namespace

int number(std::string_view text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (text.size() > 4) return -1;
    int n = 0;
    for (char c : text) n = n * 10 + (c - '0');
    return n;
  }
  std::string folded(text);
  for (char& c : folded) c = internal::lower(c);
  const auto& table = internal::kCount;
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(folded),
                             [](const auto& entry, std::string_view w) { return entry.first < w; });
  return it != table.end() && it->first == folded ? it->second : -1;
}

std::optional<Reading> whenAndWhat(std::string_view text, std::int64_t now) {
  Match m;
  std::optional<std::int64_t> at;
  if (rx(kDelay).find(text, m)) {
    std::int64_t minutes = 30;
    if (!m.group[3].set()) {
      const int n = number(m[1]);
      if (n < 0) return std::nullopt;
      const char unit = internal::lower(m[2][0]);
      minutes = unit == 'm' ? n : unit == 'h' ? std::int64_t{n} * 60 : std::int64_t{n} * 1440;
    }
    if (minutes == 0) return std::nullopt;
    // A delay is exact: now's milliseconds carry over.
    if (now > kMax - minutes * kMinute) return std::nullopt;
    at = now + minutes * kMinute;
  } else if (rx(kClock).find(text, m)) {
    at = timeOfDay(m, now);
    if (!at) return std::nullopt;
  } else if (rx(kDay).find(text, m)) {
    std::tm base{};
    if (!localFields(now, base)) return std::nullopt;
    base.tm_sec = 0;
    base.tm_min = 0;
    at = moment(base, 9, 1);
    if (!at) return std::nullopt;
  } else {
    return std::nullopt;
  }

  std::string rest(text.substr(0, m.group[0].begin));
  rest += ' ';
  rest += text.substr(m.group[0].end);
  rest = clean(rest);
  Match cut;
  if (rx(kLead).find(rest, cut)) rest.erase(0, cut.group[0].end);
  if (rx(kTail).find(rest, cut)) rest.erase(cut.group[0].begin);
  rest = internal::trim(rest, " ,.");
  if (rest.empty()) return std::nullopt;
  return Reading{Intent::setReminder, std::move(rest), false, *at};
}

std::string clock(std::int64_t at, std::int64_t now) {
  std::tm a{};
  std::tm n{};
  if (!localFields(at, a) || !localFields(now, n)) return {};
  // Weekday names in English whatever locale the window toolkit has set.
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const bool today = a.tm_year == n.tm_year && a.tm_yday == n.tm_yday;
  char out[64];
  const std::size_t len = posix
                              ? strftime_l(out, sizeof out, today ? "%H:%M" : "%A %H:%M", &a, posix)
                              : std::strftime(out, sizeof out, today ? "%H:%M" : "%A %H:%M", &a);
  return std::string(out, len);
}

}  // namespace qy::companion
