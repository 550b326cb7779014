// The chat service's request body and the answer out of its reply.
#include <gtest/gtest.h>

#include <string>

#include "companion/companion.h"

namespace qy::companion {
namespace {

// Checks question(), which wraps a typed line in a JSON body, and answer(), which takes the reply
// text out of a JSON response. Both are compared byte for byte, so key order, spacing and escaping
// count. Both tidy white space and stop at 1200 bytes, and answer() reports each kind of unusable
// body as an empty string.
TEST(Question, CompactKeysInOrderUtf8Kept) {
  const struct {
    std::string text, body;
  } cases[] = {
      {"What's the capital of Peru?\n  ", R"({"history":[],"said":"What's the capital of Peru?"})"},
      {"say \"hi\" \\ there", R"({"history":[],"said":"say \"hi\" \\ there"})"},
      {"caf\xc3\xa9 \xe2\x82\xac", "{\"history\":[],\"said\":\"caf\xc3\xa9 \xe2\x82\xac\"}"},
      {"bad \xff byte", "{\"history\":[],\"said\":\"bad \xef\xbf\xbd byte\"}"},
      {"\t\n", R"({"history":[],"said":""})"},
      {"</script>", R"({"history":[],"said":"</script>"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(question(c.text), c.body) << c.text;
}

TEST(Question, CapsAt1200BytesOnACharacterBoundary) {
  const std::string prefix = R"({"history":[],"said":")";
  EXPECT_EQ(question(std::string(1500, 'q')), prefix + std::string(1200, 'q') + "\"}");
  // The two-byte character would fill bytes 1200 and 1201, so it is dropped whole and 1199 bytes
  // remain.
  EXPECT_EQ(question(std::string(1199, 'q') + "\xc3\xa9z"),
            prefix + std::string(1199, 'q') + "\"}");
}

// A missing, non-string, blank, cut-off or wrongly encoded reply gives "", so a caller needs only
// one test for failure.
TEST(Answer, TheReplyStringOrNothing) {
  const struct {
    std::string body, out;
  } cases[] = {
      {R"({"reply":"Lima.\n\n"})", "Lima."},
      {R"({"id":7,"reply":"  Two\twords ","more":[1,2]})", "Two words"},
      {R"({"reply":"caf\u00e9"})", "caf\xc3\xa9"},
      {"", ""},
      {"[]", ""},
      {R"(["reply"])", ""},
      {R"({"answer":"x"})", ""},
      {R"({"reply":5})", ""},
      {R"({"reply":null})", ""},
      {R"({"reply":"   "})", ""},
      {R"({"reply":"cut)", ""},
      {"not json at all", ""},
      {"{\"reply\":\"bad \xff\"}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.body), c.out) << c.body;
}

TEST(Answer, CapsAt1200BytesOnACharacterBoundary) {
  EXPECT_EQ(answer("{\"reply\":\"" + std::string(1500, 'a') + "\"}"), std::string(1200, 'a'));
  // The three-byte euro sign does not fit in the one byte left.
  EXPECT_EQ(answer("{\"reply\":\"" + std::string(1199, 'a') + "\xe2\x82\xac" + "\"}"),
            std::string(1199, 'a'));
  // Deep nesting does not break the reader.
  EXPECT_EQ(answer(std::string(100000, '[') + std::string(100000, ']')), "");
}

}  // namespace
}  // namespace qy::companion
