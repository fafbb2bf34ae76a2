#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace pj = panelwright::json;

TEST(Json, NumberKinds) {
  struct Case {
    const char* text;
    const char* kind;  // "u", "n" or "f"
  };
  const Case cases[] = {
      {"0", "u"},
      {"18446744073709551615", "u"},
      {"18446744073709551616", "f"},
      {"-1", "n"},
      {"-9223372036854775808", "n"},
      {"-9223372036854775809", "f"},
      {"-0", "f"},
      {"80.0", "f"},
      {"8e1", "f"},
      {"1E2", "f"},
  };
  for (const auto& c : cases) {
    auto v = pj::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    std::string kind = pj::as_unsigned(*v) ? "u" : pj::as_negative(*v) ? "n" : pj::is_float(*v) ? "f" : "?";
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  auto neg_zero = pj::parse("-0");
  ASSERT_TRUE(neg_zero);
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
  EXPECT_EQ(*pj::write(*neg_zero), "-0.0");
}

TEST(Json, ObjectsAreKeyOrderedAndLaterKeyWins) {
  auto v = pj::parse(R"({"b":1,"a":2,"B":3,"a":{"z":[1,-0,2.5],"y":null}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*pj::write(*v), R"({"B":3,"a":{"y":null,"z":[1,-0.0,2.5]},"b":1})");
  // Byte order: 0x7f and non-ASCII sort after ASCII letters.
  auto u = pj::parse("{\"\xc3\xa9\":1,\"z\":2,\"\x7f\":3}");
  ASSERT_TRUE(u);
  EXPECT_EQ(*pj::write(*u), "{\"z\":2,\"\x7f\":3,\"\xc3\xa9\":1}");
}

TEST(Json, WhitespaceAndTrailingText) {
  EXPECT_TRUE(pj::parse(" \t\r\n{} \n"));
  EXPECT_FALSE(pj::parse("\f{}"));
  EXPECT_FALSE(pj::parse("{} x"));
  EXPECT_FALSE(pj::parse(""));
  EXPECT_FALSE(pj::parse("[1,]"));
  EXPECT_FALSE(pj::parse("\"\xff\""));  // invalid UTF-8 in a string
}

TEST(Json, DepthLimit) {
  std::string ok(127, '['), deep(128, '[');
  ok += std::string(127, ']');
  deep += std::string(128, ']');
  EXPECT_TRUE(pj::parse(ok, 127));
  EXPECT_FALSE(pj::parse(deep, 127));
  EXPECT_TRUE(pj::parse(deep));
}

TEST(Json, WriterEscapes) {
  std::string s = "q\"b\\/\b\f\n\r\t";
  s.push_back('\x01');
  s.push_back('\x1f');
  s.push_back('\x7f');
  s += "\xc3\xa9";
  const std::string expected = "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"";
  EXPECT_EQ(pj::quoted(s), expected);
  EXPECT_EQ(*pj::write(pj::Value(s)), expected);
  EXPECT_FALSE(pj::write(pj::Value(std::string("\xff"))));
}

TEST(Json, FloatsAndDescriptions) {
  EXPECT_EQ(pj::format_float(80.0), "80.0");
  EXPECT_EQ(pj::format_float(-0.0), "-0.0");
  EXPECT_EQ(pj::format_float(0.1), "0.1");
  EXPECT_EQ(pj::format_float(21.5), "21.5");
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-5", "integer `-5`"},
      {"70000", "integer `70000`"},
      {"5.0", "floating point `5.0`"},
      {"-0", "floating point `-0.0`"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = pj::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(pj::describe(*v), c.description) << c.text;
  }
}
