#include "platform/ftp/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace panelwright::ftp;

TEST(FtpProtocol, PasvGroup) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,19,137).\r\n", 5001},
      {"227 Entering Passive Mode (0,0,0,0,19,137)\r\n", 5001},
      {"227 =(10,1,2,3,255,255)\r\n", 65535},
      {"227 (a,b) then (127,0,0,1,0,21)\r\n", 21},
      {"227 ((127,0,0,1,0,22)\r\n", 22},
      {"227 (127,0,0,1,256,1) (127,0,0,1,1,1)\r\n", 257},  // the first valid group
      {"227 Entering Passive Mode (127,0,0,1,256,1)\r\n", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,1)\r\n", std::nullopt},
      {"227 Entering Passive Mode (127, 0,0,1,1,1)\r\n", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,1,1,1)\r\n", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,1,)\r\n", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,99999999999999999999,1)\r\n", std::nullopt},
      {"227 Entering Passive Mode 127,0,0,1,1,1\r\n", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,1,1\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto group = parse_pasv(c.line);
    ASSERT_EQ(group.has_value(), c.port.has_value()) << c.line;
    if (group) {
      EXPECT_EQ(group->port, *c.port) << c.line;
    }
  }
  auto group = parse_pasv("227 (10,1,2,3,0,1)");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->host, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
}

TEST(FtpProtocol, Utf8Check) {
  const std::pair<std::string, bool> cases[] = {
      {"plain ascii\r\n", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"\x80", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

TEST(FtpProtocol, CodesAndErrorForms) {
  EXPECT_EQ(Codes(150, 125).text(), "[150, 125]");
  EXPECT_EQ(Codes(250).text(), "[250]");
  EXPECT_TRUE(Codes(226, 250).contains(250));
  EXPECT_FALSE(Codes(226, 250).contains(200));
  EXPECT_EQ(connection_error("x"), "FTP ConnectionError: x");
  EXPECT_EQ(invalid_response("y"), "FTP InvalidResponse: y");
  EXPECT_TRUE(has_line_break("a\nb"));
  EXPECT_TRUE(has_line_break("a\r"));
  EXPECT_FALSE(has_line_break("a b"));
}
