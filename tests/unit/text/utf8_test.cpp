#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace text = panelwright::text;

// Each row: bytes, and where the first broken sequence starts, how many of its
// bytes were well formed, and whether the text ended inside it.
TEST(Utf8, FirstErrorByteTable) {
  struct Case {
    std::string bytes;
    std::optional<text::Utf8Error> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii\r\n", std::nullopt},
      {std::string("nul\0inside", 10), std::nullopt},
      {"\x7f", std::nullopt},
      {"\xc2\x80", std::nullopt},          // U+0080, lowest two-byte
      {"\xdf\xbf", std::nullopt},          // U+07FF
      {"\xe0\xa0\x80", std::nullopt},      // U+0800, lowest three-byte
      {"\xed\x9f\xbf", std::nullopt},      // U+D7FF, below the surrogates
      {"\xee\x80\x80", std::nullopt},      // U+E000, above them
      {"\xef\xbf\xbf", std::nullopt},      // U+FFFF
      {"\xf0\x90\x80\x80", std::nullopt},  // U+10000, lowest four-byte
      {"\xf4\x8f\xbf\xbf", std::nullopt},  // U+10FFFF, the highest
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\x80", text::Utf8Error{0, 1, false}},  // lone continuation byte
      {"a\xff", text::Utf8Error{1, 1, false}},
      {"\xc0\xaf", text::Utf8Error{0, 1, false}},  // overlong two-byte lead
      {"\xc1\xbf", text::Utf8Error{0, 1, false}},
      {"\xe0\x9f\xbf", text::Utf8Error{0, 1, false}},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", text::Utf8Error{0, 1, false}},  // overlong four-byte
      {"ab\xed\xa0\x80", text::Utf8Error{2, 1, false}},    // surrogate U+D800
      {"\xf4\x90\x80\x80", text::Utf8Error{0, 1, false}},  // above U+10FFFF
      {"\xf5\x80\x80\x80", text::Utf8Error{0, 1, false}},
      {"\xc3x", text::Utf8Error{0, 1, false}},
      {"\xe2\x82x", text::Utf8Error{0, 2, false}},
      {"\xf0\x9f\x98x", text::Utf8Error{0, 3, false}},
      {"\xc3", text::Utf8Error{0, 1, true}},
      {"ok\xe2\x82", text::Utf8Error{2, 2, true}},
      {"\xf0\x9f\x98", text::Utf8Error{0, 3, true}},
      {"\xe2\x82\xac\xc3\xa9\xff", text::Utf8Error{5, 1, false}},  // after valid multi-byte text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto got = text::first_utf8_error(c.bytes);
    EXPECT_EQ(text::is_valid_utf8(c.bytes), !c.error);
    ASSERT_EQ(got.has_value(), c.error.has_value());
    if (!got) continue;
    EXPECT_EQ(got->index, c.error->index);
    EXPECT_EQ(got->length, c.error->length);
    EXPECT_EQ(got->incomplete, c.error->incomplete);
  }
}

// Long ASCII runs are skipped several bytes at a time: a sequence placed at
// every offset of a run, inside a word or in the tail, is still found where it
// starts, and valid ones in the middle of ASCII do not end the scan early.
TEST(Utf8, SequencesAtEveryOffsetOfLongAsciiRuns) {
  struct Case {
    std::string sequence;
    std::optional<text::Utf8Error> error;  // index relative to the sequence's start
  };
  const Case cases[] = {
      {"\xff", text::Utf8Error{0, 1, false}},      {"\x80", text::Utf8Error{0, 1, false}},
      {"\xe2\x82x", text::Utf8Error{0, 2, false}}, {"\xc3\xa9", std::nullopt},
      {"\xf0\x9f\x98\x80", std::nullopt},
  };
  const std::string ascii = std::string("\x7f\0 ascii run, long enough for several words\x01", 44);
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
      const std::string bytes = ascii.substr(0, at) + c.sequence + ascii.substr(at);
      SCOPED_TRACE(testing::PrintToString(bytes));
      const auto got = text::first_utf8_error(bytes);
      ASSERT_EQ(got.has_value(), c.error.has_value());
      if (got) {
        EXPECT_EQ(got->index, at + c.error->index);
        EXPECT_EQ(got->length, c.error->length);
      }
      // Broken only at the very end: the scan reaches the tail past any words.
      const auto last = text::first_utf8_error(bytes + "\xc3");
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->index, got ? got->index : bytes.size());
    }
  }
}

TEST(Utf8, CodePointsAndBrokenBytesReadAsThemselves) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t next;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001f600', 4},
      {"\xff", 0xff, 1},
      {"\xe2\x82x", 0xe2, 1},  // broken: one byte on, so the next byte is read again
      {"\xed\xa0\x80", 0xed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::size_t next = 0;
    EXPECT_EQ(text::code_point_at(c.bytes, 0, next), c.code_point);
    EXPECT_EQ(next, c.next);
  }
}

TEST(Utf8, ToValidReplacesEachBrokenSequence) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82x", r + "x"},       // the well-formed start is one sequence
      {"\xf0\x9f\x98", r},          // cut off at the end
      {"\xed\xa0\x80", r + r + r},  // surrogate: no byte after the lead fits
      {"\xc0\xaf", r + r},
      {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::to_valid_utf8(in), out) << testing::PrintToString(in);
}
