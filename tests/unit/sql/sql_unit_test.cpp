/*
 * Checks the error text that sql gives for broken UTF-8, and the file name it takes out of a
 * connection string.
 */
#include "platform/sql/sql.hpp"

#include <gtest/gtest.h>

namespace sql = panelwright::sql;

// The message gives the length of the broken part and the byte index where it starts. Overlong,
// surrogate and out-of-range leads count as one byte. A sequence cut off by the end of the text
// gets the "incomplete" wording, which has no length.
TEST(Sql, Utf8Errors) {
  struct Case {
    std::string bytes;
    std::string error;  // "" when valid
  };
  const Case cases[] = {
      {"plain ascii", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {"ab\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sql::utf8_error(c.bytes).value_or(""), c.error);
  }
}

TEST(Sql, ConnectionStringsNameTheSameFile) {
  EXPECT_EQ(sql::file_name_of("sqlite:///tmp/a b%20.sqlite"), "/tmp/a b%20.sqlite");
  EXPECT_EQ(sql::file_name_of("sqlite:/tmp/x"), "/tmp/x");
  EXPECT_EQ(sql::file_name_of("/tmp/x"), "/tmp/x");
}
