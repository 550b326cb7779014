/*
 * Checks the rules that decide whether a Place can be used, the configuration text made from it,
 * and the date comparisons around it. Most tests start from the accepted Place that good() returns
 * and change one field, so a refusal points to that field. Validation is by shape, character by
 * character, and it must hold for very long input on a small stack as well. Dates are plain
 * year-month-day texts in UTC, which is why they can be compared as strings.
 */
#include "engine/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <regex>

#include "tests/plan/small_stack.h"

namespace qy::plan {
namespace {

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

Place good() {
  return {"10.66.4.2/32", kKey, "10.66.0.1", "de1.quillory.example:51820", "g", "2026-12-16", ""};
}

TEST(Plan, ValidPlaceTable) {
  const struct {
    const char* what;
    void (*change)(Place&);
    bool valid;
  } cases[] = {
      {"as given", [](Place&) {}, true},
      {"address 10.66.4.1/32", [](Place& p) { p.address = "10.66.4.1/32"; }, true},
      {"address without /32", [](Place& p) { p.address = "10.66.4.1"; }, false},
      {"address in 10.67", [](Place& p) { p.address = "10.67.4.1/32"; }, false},
      {"address with four digits", [](Place& p) { p.address = "10.66.4000.1/32"; }, false},
      {"address with trailing LF", [](Place& p) { p.address = "10.66.4.1/32\n"; }, false},
      {"dns 999.999.999.999", [](Place& p) { p.dns = "999.999.999.999"; }, true},
      {"dns with trailing space", [](Place& p) { p.dns = "10.66.0.1 "; }, false},
      {"dns with trailing CR", [](Place& p) { p.dns = "10.66.0.1\r"; }, false},
      {"endpoint bracketed IPv6", [](Place& p) { p.endpoint = "[::1]:51820"; }, false},
      {"endpoint six-digit port", [](Place& p) { p.endpoint = "host:518200"; }, false},
      {"endpoint port 0", [](Place& p) { p.endpoint = "192.0.2.1:0"; }, true},
      {"endpoint without port", [](Place& p) { p.endpoint = "host"; }, false},
      {"key without =", [](Place& p) { p.serverPublicKey = kKey.substr(0, 43); }, false},
      {"key with ==", [](Place& p) { p.serverPublicKey = kKey.substr(0, 42) + "=="; }, false},
      {"key last char off the list", [](Place& p) { p.serverPublicKey = kKey.substr(0, 42) + "B="; }, false},
      {"key last char 8", [](Place& p) { p.serverPublicKey = kKey.substr(0, 42) + "8="; }, true},
      {"preshared key set", [](Place& p) { p.presharedKey = kKey; }, true},
      {"preshared key malformed", [](Place& p) { p.presharedKey = "x"; }, false},
      {"grant and until untested", [](Place& p) { p.grant = p.until = ""; }, true},
  };
  for (const auto& c : cases) {
    // A fresh Place for each row keeps one row's change out of the next.
    Place place = good();
    c.change(place);
    EXPECT_EQ(valid(place), c.valid) << c.what;
  }
}

TEST(Plan, EveryKeyCharacterListedAndNoOther) {
  // A 32-byte key has 256 bits. The first 42 characters carry 252, so the 43rd holds the last 4
  // bits followed by two zero bits. Its index in the alphabet is therefore a multiple of 4: A is
  // 0, E is 4, and so on to 8, which is 60. That leaves 16 of the 64 characters.
  const std::string allowed = "AEIMQUYcgkosw048";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : alphabet) {
    Place place = good();
    place.serverPublicKey = kKey.substr(0, 42) + c + "=";
    EXPECT_EQ(valid(place), allowed.find(c) != std::string::npos) << c;
  }
}

TEST(Plan, FileKeysAndExitIds) {
  const std::string hex64(64, 'a');
  EXPECT_TRUE(validFileKey(hex64));
  EXPECT_TRUE(validFileKey("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validFileKey(std::string(63, 'a')));
  EXPECT_FALSE(validFileKey(std::string(65, 'a')));
  EXPECT_FALSE(validFileKey(std::string(63, 'a') + "A"));
  EXPECT_FALSE(validFileKey(hex64 + "\n"));
  EXPECT_FALSE(validFileKey(""));

  EXPECT_TRUE(validExitId("de"));
  EXPECT_TRUE(validExitId("us-east-1"));
  EXPECT_TRUE(validExitId(std::string(16, 'a')));
  EXPECT_FALSE(validExitId(std::string(17, 'a')));
  EXPECT_FALSE(validExitId(""));
  EXPECT_FALSE(validExitId("DE"));
  EXPECT_FALSE(validExitId("de_1"));
  EXPECT_FALSE(validExitId("de\n"));
  EXPECT_FALSE(validExitId("\nde"));
}

TEST(Plan, ConfigText) {
  Place place = good();
  place.presharedKey = "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPA=";
  EXPECT_EQ(config("PRIV", place, false),
            "[Interface]\nPrivateKey = PRIV\nAddress = 10.66.4.2/32\nDNS = 10.66.0.1\n\n"
            "[Peer]\nPublicKey = " + kKey + "\nPresharedKey = PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPA=\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = de1.quillory.example:51820\n"
            "PersistentKeepalive = 25\n");
  const std::string noPsk = config("PRIV", good(), true);
  EXPECT_EQ(std::count(noPsk.begin(), noPsk.end(), '\n'), 10);
  EXPECT_EQ(noPsk.find("PresharedKey"), std::string::npos);
  EXPECT_NE(noPsk.find("\nDNS = 10.66.4.1\n"), std::string::npos);
  EXPECT_EQ(noPsk.find("10.66.0.1"), std::string::npos);
}

TEST(Plan, DaysCompareAsText) {
  // An equal text is the one case here where no key is due. The trailing space below sorts after
  // the plain date and still makes one due, so a mere "earlier than" would not do.
  EXPECT_FALSE(newKeyDue("2026-12-16", "2026-12-16"));
  EXPECT_TRUE(newKeyDue("2026-12-15", "2026-12-16"));
  EXPECT_TRUE(newKeyDue("", "2026-12-16"));
  EXPECT_TRUE(newKeyDue("2026-12-16 ", "2026-12-16"));

  // The day itself has not lapsed yet, only the days after it. Zero-padded year-month-day texts
  // sort in date order, and an empty text sorts before any date, so a missing date counts as
  // lapsed.
  EXPECT_FALSE(lapsed("2026-12-16", "2026-12-16"));
  EXPECT_FALSE(lapsed("2027-01-01", "2026-12-16"));
  EXPECT_TRUE(lapsed("2026-12-15", "2026-12-16"));
  EXPECT_TRUE(lapsed("", "2026-12-16"));
  EXPECT_TRUE(lapsed("2026-12", "2026-12-16")) << "a proper prefix sorts first";
}

TEST(Plan, TodayIsAUtcDate) {
  const auto utcDate = [] {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    // Ten characters of date and the terminating zero.
    char text[11];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return std::string(text);
  };
  // The date is taken on both sides of the call, so a UTC midnight falling in between does not
  // fail the test.
  const std::string before = utcDate();
  const std::string today = todayUtc();
  const std::string after = utcDate();
  EXPECT_TRUE(today == before || today == after) << today;
  EXPECT_TRUE(std::regex_match(today, std::regex("\\d{4}-\\d{2}-\\d{2}"))) << today;
}

// Answers may be up to 1 MiB: no field of that size may cost stack per byte, on the
// bindings' worker threads least of all. The endpoint has no length bound of its own.
TEST(Plan, FieldsNearTheAnswerCapOnASmallStack) {
  // The 64 bytes left free keep the longer texts below 1 MiB too: 1048512 letters and ":518200"
  // make 1048519 of 1048576 bytes.
  const std::size_t big = 1024 * 1024 - 64;
  // The stack has 262144 bytes, so even one byte of it per character would run out. That would end
  // the whole test process, not just fail an expectation. Capturing by reference works because
  // onSmallStack joins the thread before it returns.
  testing::onSmallStack([&] {
    const std::string letters(big, 'a');
    const std::string digits(big, '1');
    const auto with = [](void (*change)(Place&, const std::string&), const std::string& value) {
      Place place = good();
      change(place, value);
      return valid(place);
    };
    const auto endpoint = [](Place& p, const std::string& v) { p.endpoint = v; };
    EXPECT_FALSE(with(endpoint, letters)) << "no port";
    EXPECT_TRUE(with(endpoint, letters + ":51820")) << "long, but what the pattern accepts";
    EXPECT_FALSE(with(endpoint, letters + ":518200"));
    // The port is missing after the colon, which shows only at the very end of the long text.
    EXPECT_FALSE(with(endpoint, std::string(big, '.') + "-:"));
    EXPECT_FALSE(with([](Place& p, const std::string& v) { p.address = "10.66." + v; }, digits));
    EXPECT_FALSE(with([](Place& p, const std::string& v) { p.dns = v; }, digits));
    EXPECT_FALSE(with([](Place& p, const std::string& v) { p.serverPublicKey = v; }, letters));
    EXPECT_FALSE(with([](Place& p, const std::string& v) { p.presharedKey = v + "="; }, letters));
    EXPECT_FALSE(validFileKey(letters));
    EXPECT_FALSE(validExitId(letters));
  });
}

// The length checks before matching agree with the patterns: the longest text each one
// accepts still passes.
TEST(Plan, LongestAcceptedTexts) {
  Place place = good();
  place.address = "10.66.255.255/32";
  place.dns = "255.255.255.255";
  place.endpoint = std::string(300, 'h') + ":65535";
  place.presharedKey = kKey;
  EXPECT_TRUE(valid(place));
  place.address = "10.66.2555.255/32";
  EXPECT_FALSE(valid(place));
  EXPECT_TRUE(validFileKey(std::string(64, 'f')));
  // Hyphens alone are enough for an exit id; no letter or digit is required.
  EXPECT_TRUE(validExitId(std::string(16, '-')));
}

// todayUtc is the UTC date wherever the computer thinks it is: with the local clock far
// ahead of or behind UTC, on one side or the other the local date is another day.
TEST(Plan, TodayIsUtcInZonesAcrossLocalMidnight) {
  // The value is copied at once, since setenv below may invalidate the pointer. Afterwards old
  // serves only to tell an unset TZ from one set to an empty text.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  bool localDayDiffered = false;
  // POSIX zone texts count west as positive: "QYA-14" is UTC+14, "QYB+12" is UTC-12.
  for (const char* zone : {"QYA-14", "QYB+12", "QYC-13:45", "QYD+11", "UTC0"}) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so tzset has to follow each change.
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm utc{}, local{};
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    char text[11];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    const std::string today = todayUtc();
    std::tm again{};
    const std::time_t later = std::time(nullptr);
    gmtime_r(&later, &again);
    if (again.tm_yday != utc.tm_yday) continue;  // UTC midnight passed in between
    EXPECT_EQ(today, text) << zone;
    // At UTC+14 the local date is ahead from 10:00 UTC onwards, and at UTC-12 it is behind until
    // 12:00 UTC. Between them they cover the whole day, so the test does not depend on when it
    // runs.
    localDayDiffered = localDayDiffered || local.tm_yday != utc.tm_yday;
  }
  // The zone is restored before the last expectation, so later tests in this process see the
  // environment as it was.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_TRUE(localDayDiffered) << "one of the zones is always on another day";
}

}  // namespace
}  // namespace qy::plan
