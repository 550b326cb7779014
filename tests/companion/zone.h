// Test helpers: a time zone set for the length of a scope, and local moments built by
// the C library's calendar.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qy::companion::testing {

class Zone {
public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

private:
  std::optional<std::string> old_;
};

// The broken-down form of a wall-clock time.
inline std::tm partsOf(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Milliseconds of a local wall-clock time in the current zone.
inline std::int64_t local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t = partsOf(year, month, day, hour, minute, second);
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t)) * 1000;
}

// Milliseconds of a UTC time, independent of the zone.
inline std::int64_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t = partsOf(year, month, day, hour, minute, second);
  return static_cast<std::int64_t>(::timegm(&t)) * 1000;
}

constexpr std::int64_t kMinute = 60000;

}  // namespace qy::companion::testing
