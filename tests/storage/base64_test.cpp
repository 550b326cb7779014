#include "storage/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace qy::keys {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string encode(const std::vector<std::uint8_t>& b) { return base64(b.data(), b.size()); }

TEST(Base64, KnownTexts) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"1", "MQ=="},
      {std::string("\xff\xfe\xfd", 3), "//79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(bytes(c.plain)), c.encoded) << c.plain;
    const auto back = unbase64(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(*back, bytes(c.plain));
  }
}

TEST(Base64, EncodedLengthsOfKeysAndCiphertexts) {
  EXPECT_EQ(encode(std::vector<std::uint8_t>(32, 7)).size(), 44u);
  EXPECT_EQ(encode(std::vector<std::uint8_t>(32, 7)).substr(42), "c=");
  EXPECT_EQ(encode(std::vector<std::uint8_t>(1184, 7)).size(), 1580u);
  EXPECT_EQ(encode(std::vector<std::uint8_t>(1088, 7)).size(), 1452u);
}

TEST(Base64, RoundTripsEveryLengthAndRandomData) {
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("QY_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  SCOPED_TRACE("QY_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (std::size_t length = 0; length <= 64; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> data(length);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      const std::string text = encode(data);
      ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
      const auto back = unbase64(text);
      ASSERT_TRUE(back.has_value()) << text;
      ASSERT_EQ(*back, data);
    }
  }
}

TEST(Base64, RefusesMalformedTexts) {
  const std::string refused[] = {
      "A", "AA", "AAA", "AAAAA",                 // lengths not a multiple of four
      "AA=A",                                    // third is padding, fourth is not
      "=AAA", "A=AA", "====",                    // padding in the first or second place
      "AA==AAAA", "AAA=AAAA",                    // a padded group followed by another
      " AAA", "AAA ", "AA\tA", "AAA\n", "\rAAA", // whitespace anywhere
      "AA-_", "Zm9-", "Zm9_",                    // URL-safe alphabet
      "Zm9\x80", std::string("Zm9\0", 4),        // bytes outside the alphabet
  };
  for (const auto& text : refused) EXPECT_FALSE(unbase64(text).has_value()) << text;
}

TEST(Base64, IgnoresBitsPastTheOutput) {
  // "QQ==" is "A"; the second character's low four bits fall past the output.
  for (const char* text : {"QQ==", "QR==", "QS==", "QT==", "QZ==", "Qa=="}) {
    ASSERT_TRUE(unbase64(text).has_value()) << text;
    EXPECT_EQ(*unbase64(text), bytes("A")) << text;
  }
  // "QUI=" is "AB"; the third character's low two bits fall past the output.
  for (const char* text : {"QUI=", "QUJ=", "QUK=", "QUL="}) {
    ASSERT_TRUE(unbase64(text).has_value()) << text;
    EXPECT_EQ(*unbase64(text), bytes("AB")) << text;
  }
}

}  // namespace
}  // namespace qy::keys
