/*
 * Tests the FTP control-connection helpers: the reply reader, the PASV group parser, the UTF-8
 * check, reply-code sets and the error texts. Two helpers drive the reader. read_reply feeds a
 * case's bytes in chosen piece sizes and returns the reply together with the bytes left after it.
 * reply_of_size builds multi-line replies of an exact byte count to probe the bound on a whole
 * reply. Each reader case runs with one-byte pieces, 4096-byte pieces and the whole input at once,
 * so a result that depends on where the bytes were cut fails.
 */
#include "platform/ftp/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

using namespace panelwright::ftp;

namespace {

// One outcome of reading: the reply or its error text, plus what the reader did not consume.
struct Read {
  Result<Reply> reply;
  std::string left;  // the bytes after the reply
};

// Feeds `bytes` to one reader in pieces of `piece` bytes, then ends the stream.
Read read_reply(const std::string& bytes, std::size_t piece) {
  // A fresh reader for each call, so no state carries from one case or piece size to another.
  ReplyReader reader;
  std::string input;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t next = std::min(at + piece, bytes.size());
    input.append(bytes, at, next - at);
    // take is passed the bytes so far and false for a stream still open. Once it gives a result,
    // the bytes not yet appended are joined to what take left in input, so `left` holds everything
    // after the reply.
    if (auto reply = reader.take(input, false)) return {std::move(*reply), input + bytes.substr(next)};
    at = next;
  }
  // Only after every piece is the end signalled, which lets a last line without a line feed
  // complete, or a cut multi-line reply fail.
  auto reply = reader.take(input, true);
  // A reader that still wants bytes after the end yields an error text that matches no case.
  if (!reply) return {std::unexpected(std::string("needs more bytes after the end")), input};
  return {std::move(*reply), input};
}

// A multi-line 250 reply of exactly `size` bytes, lines of at most 1000 bytes.
std::string reply_of_size(std::size_t size) {
  const std::string last = "250 end\r\n";
  std::string text;
  // body excludes the 9-byte last line. Each "250-" line spends 6 bytes on its prefix and CRLF, so
  // it carries length - 6 filler bytes.
  for (std::size_t body = size - last.size(); body > 0;) {
    std::size_t length = std::min<std::size_t>(body, 1000);
    // A remainder of 1 to 5 bytes could not form a line of its own, so this line is shortened to
    // leave exactly 6, which becomes an empty "250-\r\n". For example, body 1003 gives length 997
    // instead of 1000.
    if (body - length > 0 && body - length < 6) length = body - 6;
    text += "250-" + std::string(length - 6, 'x') + "\r\n";
    body -= length;
  }
  return text + last;
}

}  // namespace

TEST(FtpProtocol, ReplyReader) {
  struct Case {
    std::string bytes;
    std::string reply;  // the last line, or the error text
    std::string left = "";
  };
  // The line bound counts the line end: "220-" plus 65530 bytes plus CRLF is 65536 bytes and is
  // read, while one byte more is refused.
  const std::string line_too_long = "FTP InvalidResponse: reply line longer than 65536 bytes";
  // Most cases expect every byte consumed. A reply ends at its last line even with a bare LF,
  // leaving the next reply as `left`. Lines that are not the code followed by a space, such as
  // "211" alone or " 211 x", do not end a multi-line reply.
  const Case cases[] = {
      {"220 ready\r\n", "220 ready\r\n"},
      {"226-one\r\n226 two\n150 next\r\n", "226 two\n", "150 next\r\n"},
      {"211-a\r\n211\r\n 211 x\r\n211-b\r\n211 end", "211 end"},
      {"200 no line end", "200 no line end"},
      {"", "FTP InvalidResponse: error: could not read reply code"},
      {"22\r\n", "FTP InvalidResponse: error: could not read reply code"},
      {"2x0 hello\r\n", "FTP InvalidResponse: error: could not parse reply code: invalid digit found in string"},
      {"220-a\r\n220 ", "FTP InvalidResponse: connection closed inside a multi-line reply"},
      {"220 caf\xff\r\n", "FTP ConnectionError: stream did not contain valid UTF-8"},
      {"220-" + std::string(65530, 'x') + "\r\n220 end\r\n", "220 end\r\n"},  // a line of 65536 bytes
      {"220-" + std::string(65531, 'x') + "\r\n220 end\r\n", line_too_long},
      // A last line ended by the stream's end, no line feed: 65535, 65536, 65537 bytes.
      {"220 " + std::string(65531, 'x'), "220 " + std::string(65531, 'x')},
      {"220 " + std::string(65532, 'x'), "220 " + std::string(65532, 'x')},
      {"220 " + std::string(65533, 'x'), line_too_long},
      {"220-" + std::string(65532, 'x'), "FTP InvalidResponse: connection closed inside a multi-line reply"},
      {"220-" + std::string(65533, 'x'), line_too_long},
      {reply_of_size(kMaxReplyBytes) + "221 next\r\n", "250 end\r\n", "221 next\r\n"},
      {reply_of_size(kMaxReplyBytes + 1), "FTP InvalidResponse: reply longer than 1048576 bytes"},
  };
  // Checks the helper itself: the bound case must be exactly 1048576 bytes, the limit named in the
  // last case's error.
  ASSERT_EQ(reply_of_size(kMaxReplyBytes).size(), 1048576u);
  for (const auto& c : cases) {
    // A piece of size()+1 puts all the input in one piece, so take sees everything before the end
    // is signalled.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, c.bytes.size() + 1}) {
      auto [reply, left] = read_reply(c.bytes, piece);
      // Successes and failures compare against one string: the reply's last line, or the error
      // text.
      std::string got = reply ? reply->line : reply.error();
      EXPECT_EQ(got, c.reply) << c.bytes.substr(0, 40) << " in pieces of " << piece;
      if (reply) {
        // The reply code must equal the number in the first three bytes of the input.
        EXPECT_EQ(reply->code, std::stoi(c.bytes.substr(0, 3)));
        EXPECT_EQ(left, c.left) << c.bytes.substr(0, 40);
      }
    }
  }
}

// A line of the bound's length without a line feed waits for the stream's
// end; one byte more is refused before any end, so nothing past the bound is
// held.
TEST(FtpProtocol, ReplyLineAtTheBoundWaitsForTheEnd) {
  ReplyReader reader;
  std::string input = "220 " + std::string(kMaxLineBytes - 4, 'x');
  EXPECT_FALSE(reader.take(input, false));
  input += 'x';
  // take gives an optional result. Here a result is present and it is an error, refused before any
  // end, at kMaxLineBytes + 1 bytes ("220 " plus kMaxLineBytes - 3).
  auto refused = reader.take(input, false);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "FTP InvalidResponse: reply line longer than 65536 bytes");
}

// The port is the fifth number times 256 plus the sixth: 19*256+137 = 5001, and 255*256+255 =
// 65535. The first well-formed group on the line is used, so a group with 256 is skipped in favour
// of (…,1,1), giving 257. Spaces inside, five or seven numbers, an empty number, or missing
// parentheses give no group.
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
  // The host is the first four numbers, in order.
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
  // A NUL byte is valid UTF-8; only malformed sequences fail.
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

TEST(FtpProtocol, CodesAndErrorForms) {
  // text lists the codes in the order they were given, not sorted.
  EXPECT_EQ(Codes(150, 125).text(), "[150, 125]");
  EXPECT_EQ(Codes(250).text(), "[250]");
  EXPECT_TRUE(Codes(226, 250).contains(250));
  EXPECT_FALSE(Codes(226, 250).contains(200));
  EXPECT_EQ(connection_error("x"), "FTP ConnectionError: x");
  EXPECT_EQ(invalid_response("y"), "FTP InvalidResponse: y");
  EXPECT_EQ(too_long("reply", 10), "FTP InvalidResponse: reply longer than 10 bytes");
  EXPECT_TRUE(has_line_break("a\nb"));
  EXPECT_TRUE(has_line_break("a\r"));
  EXPECT_FALSE(has_line_break("a b"));
}
