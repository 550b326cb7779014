// Reading the service's answers: no answer, however odd, is anything but its documented reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/servers.h"

namespace {

using nlohmann::json;
using qy::servers::answerObject;
using qy::servers::exitsIn;
using qy::servers::saidNo;
using qy::servers::str;

TEST(Answers, AnythingButAnObjectReadsAsTheEmptyObject) {
  // Broken JSON and valid JSON of another type must give the same result. The rows include a byte
  // that is not UTF-8, a lone byte order mark, a second value after a complete object, and 100000
  // unclosed brackets, which would exhaust the stack of a parser that recursed for each one.
  for (const std::string& text :
       {std::string(), std::string("null"), std::string("[]"), std::string("[{\"a\":1}]"),
        std::string("\"text\""), std::string("42"), std::string("true"), std::string("{"),
        std::string("{\"a\":}"), std::string("{} {}"), std::string("{\"a\":\"\xff\"}"),
        std::string("\xef\xbb\xbf"), std::string(100000, '['), std::string(100000, '{')}) {
    // Cut to 20 characters so that a failure does not print 100000 brackets.
    SCOPED_TRACE(text.substr(0, 20));
    const json object = answerObject(text);
    EXPECT_TRUE(object.is_object());
    EXPECT_TRUE(object.empty());
  }
  EXPECT_EQ(answerObject(" {\"a\" : [1, {\"b\":null}]}\n"), json::parse(R"({"a":[1,{"b":null}]})"));
  // Deep nesting inside an object neither overflows nor is refused.
  const std::string deep = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  // The parsed value is a temporary that is destroyed in this statement, so the 20000 levels have
  // to survive both the parsing and the clean-up.
  EXPECT_TRUE(answerObject(deep).contains("a"));
}

TEST(Answers, StrTakesOnlyStrings) {
  const json answer = json::parse(
      R"({"s":"text","e":"","n":5,"b":true,"z":null,"a":["x"],"o":{"s":"inner"},"u":"caf\u00e9"})");
  struct Case {
    std::string key, expected;
  };
  // The fallback "fb" stands for a missing key or a value of another type. An empty string is
  // still a string and comes back as it is, and keys are matched with their case.
  for (const Case& c : {Case{"s", "text"}, Case{"e", ""}, Case{"n", "fb"}, Case{"b", "fb"},
                        Case{"z", "fb"}, Case{"a", "fb"}, Case{"o", "fb"}, Case{"missing", "fb"},
                        Case{"S", "fb"}, Case{"u", "caf\xc3\xa9"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(str(answer, c.key, "fb"), c.expected);
  }
  // Looking up a key in an array or a null value must give the fallback and not throw.
  EXPECT_EQ(str(json::array({"s"}), "s", "fb"), "fb");
  EXPECT_EQ(str(json(), "s", "fb"), "fb");
}

TEST(Answers, SaidNoUsesAStringErrorElseNamesTheStatus) {
  struct Case {
    std::string answer;
    int status;
    std::string who, expected;
  };
  // Being a string is what counts: an empty error is returned as an empty text, without the
  // status. The status is printed as given, even 999 or -1.
  for (const Case& c : {
           Case{R"({"error":"payment is due"})", 402, "our server", "payment is due"},
           Case{R"({"error":""})", 500, "our server", ""},
           Case{R"({"error":5})", 402, "our server", "our server said no (402)"},
           Case{R"({"error":null})", 500, "our server", "our server said no (500)"},
           Case{R"({"error":["x"]})", 500, "the tunnel's server",
                "the tunnel's server said no (500)"},
           Case{R"({"Error":"x"})", 502, "our server", "our server said no (502)"},
           Case{R"({})", 302, "the tunnel's server", "the tunnel's server said no (302)"},
           Case{R"([{"error":"x"}])", 999, "our server", "our server said no (999)"},
           Case{R"({})", -1, "our server", "our server said no (-1)"},
       }) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(saidNo(json::parse(c.answer), c.status, c.who), c.expected);
  }
}

TEST(Answers, ExitsInSurvivesHostileShapes) {
  EXPECT_TRUE(exitsIn(json::object()).empty());
  EXPECT_TRUE(exitsIn(json::array()).empty());
  EXPECT_TRUE(exitsIn(json::parse(R"({"exits":null})")).empty());
  json many = {{"exits", json::array()}};
  for (int i = 0; i < 5000; ++i)
    many["exits"].push_back({{"id", i % 2 ? "ok" : "NO"}, {"state", "up"}});
  const auto list = exitsIn(many);
  // Odd i gives "ok" and even i gives "NO", whose capitals are refused, so 2500 of 5000 remain;
  // repeated ids are not merged. The entries have no name, so the id takes its place.
  ASSERT_EQ(list.size(), 2500u);
  EXPECT_EQ(list.front().id, "ok");
  EXPECT_EQ(list.front().name, "ok");
  EXPECT_TRUE(list.front().up);
}

}  // namespace
