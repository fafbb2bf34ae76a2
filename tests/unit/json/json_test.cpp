/*
 * Tests the JSON layer: how numbers are classed, key order and duplicate keys in objects, what
 * parse accepts around a value, the depth bound and its error kinds, writing and destroying very
 * deep values, string escapes, float formatting and the type descriptions used in error texts.
 * nested builds texts of a chosen depth for the depth cases.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Numbers that fit in an unsigned 64-bit value are "u", negatives that fit in a signed one are
    // "n", and all others are floats, including -0 and anything with a fraction or exponent. For
    // example, 18446744073709551616 is 2^64, one past the unsigned maximum, so it is a float.
    std::string kind = pj::as_unsigned(*v) ? "u" : pj::as_negative(*v) ? "n" : pj::is_float(*v) ? "f" : "?";
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  auto neg_zero = pj::parse("-0");
  ASSERT_TRUE(neg_zero);
  // -0 keeps its sign as a double and is written back as "-0.0".
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
  EXPECT_EQ(*pj::write(*neg_zero), "-0.0");
}

TEST(Json, ObjectsAreKeyOrderedAndLaterKeyWins) {
  auto v = pj::parse(R"({"b":1,"a":2,"B":3,"a":{"z":[1,-0,2.5],"y":null}})");
  ASSERT_TRUE(v);
  // The later "a" replaces the earlier one. Keys are written in byte order, so "B" (0x42) precedes
  // "a" and "b".
  EXPECT_EQ(*pj::write(*v), R"({"B":3,"a":{"y":null,"z":[1,-0.0,2.5]},"b":1})");
  // Byte order: 0x7f and non-ASCII sort after ASCII letters.
  auto u = pj::parse("{\"\xc3\xa9\":1,\"z\":2,\"\x7f\":3}");
  ASSERT_TRUE(u);
  EXPECT_EQ(*pj::write(*u), "{\"z\":2,\"\x7f\":3,\"\xc3\xa9\":1}");
}

TEST(Json, WhitespaceAndTrailingText) {
  EXPECT_TRUE(pj::parse(" \t\r\n{} \n"));
  // A form feed is not JSON white space, so the text is refused.
  EXPECT_FALSE(pj::parse("\f{}"));
  EXPECT_FALSE(pj::parse("{} x"));
  EXPECT_FALSE(pj::parse(""));
  EXPECT_FALSE(pj::parse("[1,]"));
  EXPECT_FALSE(pj::parse("\"\xff\""));  // invalid UTF-8 in a string
}

// Writes depth opens and then depth closes. With "{\"a\":[" as the open, each repeat adds two
// nesting levels.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(Json, DepthLimit) {
  // The second argument is the greatest depth allowed: 127 levels pass and 128 fail.
  EXPECT_TRUE(pj::parse(nested(127), 127));
  EXPECT_FALSE(pj::parse(nested(128), 127));
  // Outside JSON gets the shared bound unless a caller asks for less; arrays
  // and objects count alike.
  EXPECT_TRUE(pj::parse(nested(pj::kMaxInputDepth)));
  // Each repeat opens an object and an array, so half the bound in repeats reaches the bound; one
  // repeat more exceeds it.
  EXPECT_TRUE(pj::parse(nested(pj::kMaxInputDepth / 2, "{\"a\":[", "]}")));
  EXPECT_EQ(pj::parse(nested(pj::kMaxInputDepth + 1)).error(), "recursion limit exceeded");
  EXPECT_FALSE(pj::parse(nested(pj::kMaxInputDepth / 2 + 1, "[{\"a\":", "}]")));
  // Even 70000 levels give the depth error rather than some other failure.
  EXPECT_EQ(pj::parse(nested(70000)).error(), "recursion limit exceeded");
}

// The kind tells a text nested too deep from a broken one; parse gives the
// same text.
TEST(Json, ParseErrorKinds) {
  using Kind = pj::ParseError::Kind;
  const std::string syntax = "[json.exception.parse_error.101] parse error at line 1, ";
  const struct {
    std::string text;
    std::size_t max_depth;
    Kind kind;
    std::string error;
  } cases[] = {
      {nested(128), 127, Kind::too_deep, "recursion limit exceeded"},
      {nested(pj::kMaxInputDepth / 2 + 1, "[{\"a\":", "}]"), pj::kMaxInputDepth, Kind::too_deep,
       "recursion limit exceeded"},
      {"[1,]", pj::kMaxInputDepth, Kind::invalid,
       syntax + "column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"", pj::kMaxInputDepth, Kind::invalid,
       syntax +
           "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      // Broken before the nesting passes the bound.
      {"[x" + nested(600), pj::kMaxInputDepth, Kind::invalid,
       syntax + "column 2: syntax error while parsing value - invalid literal; last read: '[x'"},
  };
  for (const auto& c : cases) {
    auto detailed = pj::parse_detailed(c.text, c.max_depth);
    ASSERT_FALSE(detailed) << c.text.substr(0, 40);
    EXPECT_EQ(detailed.error().kind, c.kind) << c.text.substr(0, 40);
    EXPECT_EQ(detailed.error().text, c.error) << c.text.substr(0, 40);
    // parse gives the same text as parse_detailed; only the kind is lost.
    EXPECT_EQ(pj::parse(c.text, c.max_depth).error(), c.error) << c.text.substr(0, 40);
  }
  EXPECT_EQ(pj::parse_detailed("[1]").value(), pj::Value::array({1}));
}

// A value far deeper than any parse gives can still be written and destroyed
// without running out of stack.
TEST(Json, WritingAndDestroyingDoNotRecurse) {
  // Each round wraps the value in an object with one key, alternating k and j, holding [previous,
  // i]. The result has 99999 objects and 100000 arrays, counting the innermost empty one, and the
  // outermost pair holds 99999.
  constexpr std::size_t kDepth = 100000;
  pj::Value v = pj::Value::array();
  for (std::size_t i = 1; i < kDepth; ++i) {
    pj::Value outer = pj::Value::object();
    outer[i % 2 ? "k" : "j"] = pj::Value::array({std::move(v), i});
    v = std::move(outer);
  }
  auto text = pj::write(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '{'), kDepth - 1);
  EXPECT_EQ(std::count(text->begin(), text->end(), '['), kDepth);
  EXPECT_EQ(text->substr(0, 16), R"({"k":[{"j":[{"k")");
  EXPECT_EQ(text->substr(text->size() - 16), ",99998]},99999]}");
  // Assigning null destroys the whole chain, which must not overflow the stack.
  v = nullptr;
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
  // Invalid UTF-8 makes write fail instead of emitting the byte.
  EXPECT_FALSE(pj::write(pj::Value(std::string("\xff"))));
}

TEST(Json, FloatsAndDescriptions) {
  // Integral floats keep ".0", so a float never reads back as an integer.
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
  // These descriptions appear in argument errors such as "invalid type: integer `5`, expected a
  // string".
  for (const auto& c : cases) {
    auto v = pj::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(pj::describe(*v), c.description) << c.text;
  }
}
