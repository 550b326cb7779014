/*
 * Checks the text form of a Place: encode joins seven fields with line feeds, and decode splits
 * them again without trimming. Decoding needs six or seven pieces, a grant that is not blank and
 * an until that is not empty; the preshared key alone may be missing. Nothing is escaped, so a
 * field holding a line feed cannot make the round trip.
 */
#include "engine/place.h"

#include <gtest/gtest.h>

namespace qy {
namespace {

const Place kFull{"10.66.4.2/32", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "10.66.0.1",
                  "de1.quillory.example:51820", "g-123", "2026-12-16",
                  "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="};

TEST(Place, EncodeJoinsTheSevenFieldsWithLineFeeds) {
  EXPECT_EQ(kFull.encode(),
            "10.66.4.2/32\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n10.66.0.1\n"
            "de1.quillory.example:51820\ng-123\n2026-12-16\nBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=");
  Place noPsk = kFull;
  noPsk.presharedKey.clear();
  // The last separator is written even before an empty key, so decode sees seven pieces, the last
  // one empty.
  EXPECT_EQ(noPsk.encode().back(), '\n');
}

TEST(Place, RoundTrips) {
  Place noPsk = kFull;
  noPsk.presharedKey.clear();
  Place carriage = kFull;
  carriage.grant = "g\r";
  for (const Place& place : {kFull, noPsk, carriage}) {
    const auto back = Place::decode(place.encode());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, place);
  }
}

TEST(Place, DecodeTable) {
  // The text is a std::string so that a row can hold a zero byte: the last row passes its length,
  // 12, because a plain literal would end at that byte.
  const struct {
    std::string text;
    bool decodes;
    std::string presharedKey;
  } cases[] = {
      {"", false, ""},
      {"a\nb\nc\nd\ne\nf", true, ""},             // six pieces: no preshared key
      {"a\nb\nc\nd\ne\nf\n", true, ""},           // seven, the last empty
      {"a\nb\nc\nd\ne\nf\ng", true, "g"},
      {"a\nb\nc\nd\ne\nf\ng\n", false, ""},       // eight pieces
      {"a\nb\nc\nd\ne", false, ""},               // five
      {"a\nb\nc\nd\n \t\nf\ng", false, ""},       // grant only blanks
      {"a\nb\nc\nd\ne\n\ng", false, ""},          // until empty
      {"a\nb\nc\nd\ne\nf\n \t", true, " \t"},     // the seventh is not tested
      {"a\r\nb\nc\nd\ne\nf\ng\r", true, "g\r"},   // carriage returns stay
      {std::string("a\0\nb\nc\nd\ne\nf", 12), true, ""},
  };
  for (const auto& c : cases) {
    const auto place = Place::decode(c.text);
    EXPECT_EQ(place.has_value(), c.decodes) << testing::PrintToString(c.text);
    if (place && c.decodes) {
      EXPECT_EQ(place->presharedKey, c.presharedKey);
    }
  }
  EXPECT_EQ(Place::decode("a\r\nb\nc\nd\ne\nf")->address, "a\r");
}

TEST(Place, FieldsHoldingLineFeedsDoNotComeBack) {
  Place place = kFull;
  // The extra line feed turns seven pieces into eight, which decode refuses.
  place.dns = "10.66.0.1\nextra";
  EXPECT_FALSE(Place::decode(place.encode()).has_value());
  Place blankGrant = kFull;
  blankGrant.grant = "  ";
  EXPECT_FALSE(Place::decode(blankGrant.encode()).has_value());
}

}  // namespace
}  // namespace qy
