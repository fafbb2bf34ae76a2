/*
 * Tests the base64 codec: standard-alphabet encoding with '=' padding, decoding back to the
 * original bytes, decoding over the input string itself, and the exact error text for each
 * malformed input. Both decoders must give the same result and the same error for every case.
 */
#include "platform/codec/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using panelwright::codec::decode_base64;
using panelwright::codec::decode_base64_in_place;
using panelwright::codec::encode_base64;

// Lengths 0 to 6 cover each remainder mod 3: one leftover byte gives two symbols and "==", two
// leftover bytes give three symbols and "=".
TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"user:pa:ss", "dXNlcjpwYTpzcw=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_base64(bytes), text);
    auto back = decode_base64(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

// Lengths 0 to 69 hit every remainder mod 3 many times; the fixed seed keeps the bytes the same on
// each run.
TEST(Base64, RoundTripsEveryByteAndLength) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 70; ++len) {
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
    auto back = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(back.has_value()) << len;
    EXPECT_EQ(*back, bytes);
    std::string in_place = encode_base64(bytes);
    ASSERT_TRUE(decode_base64_in_place(in_place).has_value()) << len;
    EXPECT_EQ(in_place, bytes);
  }
}

TEST(Base64, DecodesQQPaddedToOneByte) {
  auto r = decode_base64("QQ==");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "A");
}

// Each text fails with the first check that applies, in the decoder's order.
TEST(Base64, RefusesNonCanonicalTextWithTheFirstApplicableError) {
  // Only canonical text is accepted. In "QR==" the R (82) leaves nonzero unused low bits after the
  // one decoded byte, so it is refused, while "QQ==" decodes. Padding may only close the final
  // group of four, so an '=' anywhere earlier is reported as symbol 61 at its own offset. Text of
  // a bad length with no bad symbol gets a length error, as "Q" and "QUJDQ" do.
  const std::pair<std::string, std::string> cases[] = {
      {"QQ", "Invalid padding"},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ=\n", "Invalid symbol 61, offset 2."},
      {"data:image/png;base64,QQ==", "Invalid symbol 58, offset 4."},
      {"QUJD QQ==", "Invalid symbol 32, offset 4."},
      {"QU-D", "Invalid symbol 45, offset 2."},
      {"QU_D", "Invalid symbol 95, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},  // padding inside the body
      {"=QQQ", "Invalid symbol 61, offset 0."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QUJDQ=", "Invalid symbol 61, offset 5."},
      {"QUJDQQ=", "Invalid padding"},
      {"QUJDQUI", "Invalid padding"},
      // the last-byte check runs before the body is looked at
      {"Q-JD\xc3", "Invalid symbol 195, offset 4."},
      // the body is looked at before the final group
      {"Q-JDQ", "Invalid symbol 45, offset 1."},
      {"QUJD\xc3\xa9==", "Invalid symbol 195, offset 4."},
  };
  for (const auto& [text, error] : cases) {
    auto r = decode_base64(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
    std::string in_place = text;  // decoded over itself, the symbols are read before they are overwritten
    auto s = decode_base64_in_place(in_place);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error(), error) << text;
  }
}
