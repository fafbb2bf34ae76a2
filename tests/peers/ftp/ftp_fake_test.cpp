// The FTP commands against a scripted server: the faults and reply shapes that
// real servers don't produce on demand.
#include "fake_ftp_server.hpp"
#include "platform/codec/base64.hpp"
#include "src/services/ftp_service.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace panelwright;
using panelwright::testing::FakeFtpServer;

namespace {

using Script = FakeFtpServer::Script;

// Builds the connection arguments every test uses: the loopback address, the fake server's port,
// fixed credentials and a time limit. The limit is in seconds, as the deadline tests below rely
// on: a limit of 2 must outlast a 1200 ms delay. The default of 5 leaves room for the scripted
// servers that answer at once.
FtpConnectionArgs args_for(std::uint16_t port, std::uint64_t timeout = 5) {
  return FtpConnectionArgs{"127.0.0.1", port, "plate", "secret", timeout};
}

// Runs one command body and gives its outcome with what it printed.
template <class T>
std::pair<T, std::string> run(runtime::Task<T> task) {
  // Capture starts before the task is driven, so every line the command prints lands in the
  // captured text. finish() is called only after block_on has returned, so the text is complete.
  auto printed = panelwright::testing::capture_stdout();
  // block_on drives the coroutine to its end on this thread; the command body does all its network
  // work inside this call.
  T outcome = runtime::block_on(std::move(task));
  return {std::move(outcome), printed.finish()};
}

// Expected first printed line of every command, built from the port so it matches the ephemeral
// port the fake server was given.
std::string connecting(std::uint16_t port) {
  return "Connecting to FTP server: 127.0.0.1:" + std::to_string(port) + "\n";
}
// Second printed line once the greeting was accepted; its absence in an expected output shows that
// the command failed before login.
const std::string kLoggingIn = "Logging in with user: plate\n";

// Script that answers a single command word with a fixed reply and keeps every other default. An
// empty reply string scripts silence, as the deadline tests use.
Script with_reply(std::string word, std::string reply) {
  Script s;
  s.replies[std::move(word)] = std::move(reply);
  return s;
}

}  // namespace

TEST(FtpFake, GreetingFaultsFailTheConnectStep) {
  struct Case {
    std::string greeting;
    bool close_after;
    std::string error;
    bool endless = false;  // the greeting line comes again and again
  };
  // 70000 bytes is over the 65536-byte line bound named in the error texts, so a greeting built
  // from it fails the line check before any code check.
  const std::string too_long(70000, 'x');
  const std::string reply_too_long = "FTP InvalidResponse: reply longer than 1048576 bytes";
  // Each case pairs a malformed greeting with the exact error text. A 421 code fails the [220]
  // expectation whichever line ending it uses. "22" has too few digits to read a code, and "2x0"
  // has a non-digit in it. An invalid UTF-8 byte is a connection error rather than a reply error.
  // A multi-line reply cut off by a close fails as such, even after a dangling "220 ". The endless
  // case repeats a continuation line, so no single line is too long and only the 1048576-byte
  // total bound stops it.
  const Case cases[] = {
      {"421 Too many users.\r\n", false,
       "FTP InvalidResponse: Expected code [220], got response: 421 Too many users.\r\n"},
      {"421 Bye\n", false, "FTP InvalidResponse: Expected code [220], got response: 421 Bye\n"},
      {"22\r\n", false, "FTP InvalidResponse: error: could not read reply code"},
      {"", true, "FTP InvalidResponse: error: could not read reply code"},
      {"2x0 hello\r\n", false, "FTP InvalidResponse: error: could not parse reply code: invalid digit found in string"},
      {"220 caf\xff\r\n", false, "FTP ConnectionError: stream did not contain valid UTF-8"},
      {"220-Welcome\r\n220-more\r\n", true, "FTP InvalidResponse: connection closed inside a multi-line reply"},
      {"220-Welcome\r\n220 ", true, "FTP InvalidResponse: connection closed inside a multi-line reply"},
      {"220 " + too_long + "\r\n", false, "FTP InvalidResponse: reply line longer than 65536 bytes"},
      {"220-" + too_long, false, "FTP InvalidResponse: reply line longer than 65536 bytes"},
      {"220-Welcome\r\n", false, reply_too_long, true},
  };
  // A fresh server per case keeps one fault from leaking into the next. The greeting text is cut
  // to 40 characters in failure messages so the 70000-byte cases stay readable.
  for (const auto& c : cases) {
    Script script;
    script.greeting = c.greeting;
    if (c.endless) script.endless[""] = c.greeting;
    if (c.close_after) script.close_after.insert("");
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/"));
    ASSERT_FALSE(outcome.has_value()) << c.greeting.substr(0, 40);
    EXPECT_EQ(outcome.error(), c.error) << c.greeting.substr(0, 40);
    // A failed greeting prints the connect line and one failure line, and nothing about login.
    EXPECT_EQ(printed, connecting(server.port()) + "Failed to connect to FTP server: " + c.error + "\n");
  }
}

TEST(FtpFake, ListingWithMultiLineRepliesAndOddLines) {
  Script script;
  // The greeting, the reply after the data and the QUIT reply are all multi-line; success shows
  // that every one of them is read to its final "NNN " line.
  script.greeting = "220-Welcome\r\n220-to the plate\r\n220 ready\r\n";
  script.after_data = "226-Options: -l\r\n226 3 matches total\r\n";
  script.replies["QUIT"] = "221-Goodbye\r\n221 Logout.\r\n";
  // The fields are separated by spaces, tabs and doubled separators, and there are eight- and
  // nine-column lines. A final line has no line end at all.
  script.listing =
      "total 3\r\n"
      "drwxr-xr-x 2 0 4096 Dec 16 06:29 pages\r\n"
      "\r\n"
      "-rw-r--r--\t1\towner\t7\tJan\t2\t2024\ttab\t\tname.jsonl\n"
      " \t \r\n"
      "-rw-r--r-- 1 owner 12 Feb 3 10:00 no\xc2\xa0"
      "break\xc2\xa0\xc2\xa0space\r\n"
      "-rw-r--r-- 1 owner group 99 Mar 4 11:11 nine.txt\r\n"
      "-rw-r--r-- 1 owner +0099 Mar 4 11:11 last line without line end";
  FakeFtpServer server(script);
  auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/some dir"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // Lines that do not parse as entries are reported with a "skip" prefix: the total line and the
  // whitespace-only line. The empty line between them is dropped without a message.
  EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn + "skip total 3\nskip  \t \n");
  const auto& e = *outcome;
  // Seven listing lines give five entries: the total line and the whitespace-only line are skipped
  // and the empty line is dropped.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].filename, "pages");
  EXPECT_EQ(e[0].file_type, "directory");
  EXPECT_EQ(e[0].file_size, 4096u);
  // A run of separators inside the name collapses to one space, and the date fields are joined
  // with single spaces.
  EXPECT_EQ(e[1].filename, "tab name.jsonl");
  EXPECT_EQ(e[1].modified, "Jan 2 2024");
  EXPECT_EQ(e[2].filename, "no break space");
  EXPECT_EQ(e[3].owner, "owner");  // nine columns: the group stands before the size
  EXPECT_EQ(e[3].file_size, 99u);
  EXPECT_EQ(e[3].modified, "Mar 4 11:11");
  EXPECT_EQ(e[3].filename, "nine.txt");
  // The size "+0099" still parses to 99, so a sign and leading zeros are accepted.
  EXPECT_EQ(e[4].file_size, 99u);
  EXPECT_EQ(e[4].filename, "last line without line end");
  // The full command order for a listing: login, binary type, change directory, passive mode,
  // LIST, QUIT. The directory is sent as given, space included.
  EXPECT_EQ(server.received(), (std::vector<std::string>{"USER plate\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                                         "CWD /some dir\r\n", "PASV\r\n", "LIST\r\n", "QUIT\r\n"}));
}

TEST(FtpFake, EmptyDirectoryGivesEmptyArray) {
  // A default script gives an empty listing, which must yield an empty result rather than an
  // error.
  FakeFtpServer server(Script{});
  auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), ""));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->empty());
  EXPECT_EQ(services::ftp_entries_to_json(*outcome), "[]");
  // An empty directory argument is still sent, as a CWD with nothing after the space.
  EXPECT_TRUE(server.received_word("CWD \r\n"));
}

TEST(FtpFake, LoginReplies) {
  {  // 530 to USER: no PASS, closed without QUIT
    FakeFtpServer server(with_reply("USER", "530 Not logged in.\r\n"));
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/"));
    // The USER step accepts either 230 (logged in) or 331 (password needed), so both appear in the
    // expected list.
    const std::string error = "FTP InvalidResponse: Expected code [230, 331], got response: 530 Not logged in.\r\n";
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
    EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn + "Failed to login: " + error + "\n");
    // After a refused USER nothing more is sent: no PASS and no QUIT.
    EXPECT_EQ(server.received(), std::vector<std::string>{"USER plate\r\n"});
  }
  {  // 530 to PASS
    FakeFtpServer server(with_reply("PASS", "530 Login incorrect.\r\n"));
    auto [outcome, printed] = run(services::ftp_delete_file(args_for(server.port()), "/", "a"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "FTP InvalidResponse: Expected code [230], got response: 530 Login incorrect.\r\n");
    // Login failure ends the command before the directory step, so no "Changing directory" line is
    // printed.
    EXPECT_EQ(printed.find("Changing directory"), std::string::npos);
    EXPECT_FALSE(server.received_word("QUIT"));
  }
  {  // 230 to USER: no PASS is sent
    // A 230 to USER means no password is needed; sending PASS anyway would be a protocol error.
    FakeFtpServer server(with_reply("USER", "230 Welcome, no password needed.\r\n"));
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_FALSE(server.received_word("PASS"));
  }
  {  // a user name with a line break never reaches the server
    FakeFtpServer server(Script{});
    auto args = args_for(server.port());
    // A user name carrying CR LF is rejected locally. The received list stays empty, so not even
    // the USER line goes out.
    args.ftpuser = "plate\r\nDELE x";
    auto [outcome, printed] = run(services::ftp_list_files(args, "/"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(printed.find("Failed to login: " + outcome.error()), std::string::npos);
    EXPECT_TRUE(server.received().empty());
  }
}

TEST(FtpFake, ConnectAndLoginDeadlines) {
  {  // accepted, but no greeting within the time limit
    Script script;
    // The server accepts the connection but sends no greeting, so the connect step, not login,
    // hits the limit.
    script.greeting = "";
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port(), 1), "/"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Connection timed out");
    EXPECT_EQ(printed, connecting(server.port()));
  }
  {  // greeted, then silence: the login times out and the connection is closed without QUIT
    FakeFtpServer server(with_reply("USER", ""));
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port(), 1), "/"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Login timed out");
    EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn);
    // The client close is awaited with a long bound so the check does not race the client's
    // shutdown of the socket.
    EXPECT_TRUE(panelwright::testing::wait_until([&] { return server.client_closed(); }, std::chrono::seconds(20),
                                                 "the client to close the control connection"));
    EXPECT_EQ(server.received(), std::vector<std::string>{"USER plate\r\n"});
  }
  {  // a time limit of 0
    FakeFtpServer server(Script{});
    // A limit of 0 fails at the first step with the connect timeout text rather than being treated
    // as no limit.
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port(), 0), "/"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Connection timed out");
    EXPECT_EQ(printed, connecting(server.port()));
  }
  {  // each step gets the whole time limit of its own
    Script script;
    // Two 1200 ms delays add up to 2400 ms, more than the 2-second limit, yet each stays under it.
    // Success therefore shows that the limit restarts for each step instead of covering the whole
    // command.
    script.delays_ms[""] = 1200;
    script.delays_ms["USER"] = 1200;
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port(), 2), "/"));
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
  }
  {  // the largest time limit the page can send
    FakeFtpServer server(Script{});
    // With the largest uint64 value, the command must still succeed, so turning the limit into a
    // deadline must not fail on overflow.
    auto [outcome, printed] =
        run(services::ftp_list_files(args_for(server.port(), std::numeric_limits<std::uint64_t>::max()), "/"));
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
  }
}

TEST(FtpFake, UnreachableServers) {
  std::uint16_t closed_port;
  {
    // The server is destroyed at the end of this block, so nothing listens on its port any more
    // and the connect attempt is refused.
    FakeFtpServer gone(Script{});
    closed_port = gone.port();
  }
  auto [refused, printed] = run(services::ftp_list_files(args_for(closed_port), "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "FTP ConnectionError: Connection refused");
  EXPECT_EQ(printed,
            connecting(closed_port) + "Failed to connect to FTP server: FTP ConnectionError: Connection refused\n");

  // A name goes through the resolver; every address it gives is tried in turn.
  FakeFtpServer server(Script{});
  auto args = args_for(server.port());
  // With a host name in place of a numeric address, the resolver lookup must yield an address on
  // which the fake server listens.
  args.ftphost = "localhost";
  auto [by_name, printed2] = run(services::ftp_list_files(args, "/"));
  EXPECT_TRUE(by_name.has_value()) << by_name.error();
}

TEST(FtpFake, PassiveReplies) {
  struct Case {
    std::string reply;
    bool works;
  };
  // The first two replies name other addresses yet succeed, since only the port fields are used. A
  // port byte of 256 is out of the 0..255 range, and a reply without the parenthesised fields
  // cannot be parsed; both fail.
  const Case cases[] = {
      {"227 Entering Passive Mode (0,0,0,0,%p1%,%p2%)\r\n", true},
      // an address elsewhere is not followed: the data connection goes to the control peer
      {"227 Entering Passive Mode (192,0,2,77,%p1%,%p2%)\r\n", true},
      {"227 Entering Passive Mode (127,0,0,1,256,%p2%)\r\n", false},
      {"227 Entering Passive Mode\r\n", false},
  };
  for (const auto& c : cases) {
    Script script;
    script.pasv_reply = c.reply;
    script.listing = "-rw-r--r-- 1 o 5 Jan 1 00:00 a\r\n";
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/"));
    if (c.works) {
      ASSERT_TRUE(outcome.has_value()) << c.reply << outcome.error();
      EXPECT_EQ(outcome->size(), 1u);
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.reply;
      // The error carries the raw reply text, which the checks below confirm by its start and by
      // its CR LF ending.
      EXPECT_TRUE(outcome.error().starts_with("FTP InvalidResponse: Invalid PASV response: 227 Entering Passive Mode"))
          << outcome.error();
      EXPECT_TRUE(outcome.error().ends_with("\r\n"));
      // A bad passive reply stops the command before LIST, and the connection is dropped without
      // QUIT.
      EXPECT_FALSE(server.received_word("LIST"));
      EXPECT_FALSE(server.received_word("QUIT"));
    }
  }
}

TEST(FtpFake, DirectoryFailures) {
  {  // CWD refused: nothing after it, QUIT included
    FakeFtpServer server(with_reply("CWD", "550 Failed to change directory.\r\n"));
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/missing"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              "FTP InvalidResponse: Expected code [250], got response: 550 Failed to change directory.\r\n");
    // A refused CWD in a listing prints no directory or failure line; only the connect and login
    // lines appear.
    EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn);
    EXPECT_EQ(server.received().back(), "CWD /missing\r\n");
  }
  {  // a path with a line feed is refused before it is sent
    FakeFtpServer server(Script{});
    auto [outcome, printed] = run(services::ftp_delete_file(args_for(server.port()), "/a\nDELE b", "c"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              "FTP InvalidArgument: a command argument must not contain a carriage return or line feed");
    EXPECT_NE(printed.find("Failed to change directory: " + outcome.error() + "\n"), std::string::npos);
    // The received lines end at TYPE I, so the CWD carrying the injected DELE was never written.
    EXPECT_EQ(server.received(), (std::vector<std::string>{"USER plate\r\n", "PASS secret\r\n", "TYPE I\r\n"}));
  }
}

TEST(FtpFake, ListingLineFaults) {
  // A byte that is invalid UTF-8 in a data line gives the same connection error as in a reply. A
  // 70000-byte line exceeds the 65536-byte listing line bound.
  const std::pair<std::string, std::string> cases[] = {
      {"-rw-r--r-- 1 o 5 Jan 1 00:00 caf\xe9\r\n", "FTP ConnectionError: stream did not contain valid UTF-8"},
      {"-rw-r--r-- 1 o 5 Jan 1 00:00 " + std::string(70000, 'n') + "\r\n",
       "FTP InvalidResponse: listing line longer than 65536 bytes"},
  };
  for (const auto& [listing, error] : cases) {
    Script script;
    script.listing = listing;
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
    // A listing fault aborts the command without QUIT, like the other mid-command failures.
    EXPECT_FALSE(server.received_word("QUIT"));
  }
}

TEST(FtpFake, QuitRefusedAfterCompleteWork) {
  // Every command does its work fully here, and only QUIT is refused.
  Script script = with_reply("QUIT", "500 Not now.\r\n");
  script.listing = "-rw-r--r-- 1 o 5 Jan 1 00:00 a\r\n";
  script.file = "hello";
  FakeFtpServer server(script);
  const std::string error = "FTP InvalidResponse: Expected code [221], got response: 500 Not now.\r\n";

  // Even after a complete listing, a refused QUIT turns the whole result into an error carrying
  // the QUIT reply.
  auto [listed, p1] = run(services::ftp_list_files(args_for(server.port()), "/"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), error);

  auto [uploaded, p2] = run(services::ftp_upload_file(args_for(server.port()), "/", "f", "aGk="));
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error(), error);
  // The upload content reached the server before QUIT failed, so the stored bytes are the decoded
  // input even though the call reports an error.
  EXPECT_EQ(server.stored(), "hi");
  // The "Closing FTP connection" line is printed before QUIT is sent, and the close failure
  // follows it; the success line is never reached.
  EXPECT_TRUE(p2.ends_with("Closing FTP connection\nFailed to close FTP connection: " + error + "\n"));

  auto [downloaded, p3] = run(services::ftp_download_file(args_for(server.port()), "/", "a"));
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error(), error);
  // In a download the close failure directly follows the retrieve line, with no closing line
  // printed first.
  EXPECT_TRUE(p3.ends_with("Retrieving file: a\nFailed to close FTP connection: " + error + "\n"));

  auto [deleted, p4] = run(services::ftp_delete_file(args_for(server.port()), "/", "a"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), error);
}

TEST(FtpFake, Upload) {
  {
    FakeFtpServer server(Script{});
    // The content is base64 and is decoded before the transfer; the server stores the decoded
    // byte, not the text.
    auto [outcome, printed] = run(services::ftp_upload_file(args_for(server.port()), "/www", "a.bin", "QQ=="));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(server.stored(), "A");
    // Upload prints each step in order: directory, decoding, upload, closing, then the success
    // line last.
    EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn +
                           "Changing directory to: /www\nDecoding base64 image data\nUploading file: a.bin\n"
                           "Closing FTP connection\nFile uploaded successfully\n");
    EXPECT_EQ(server.received(), (std::vector<std::string>{"USER plate\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                                           "CWD /www\r\n", "PASV\r\n", "STOR a.bin\r\n", "QUIT\r\n"}));
  }
  {  // empty content stores an empty file
    FakeFtpServer server(Script{});
    // An empty base64 string decodes to nothing, and a STOR with zero bytes still runs and leaves
    // an empty file.
    auto [outcome, printed] = run(services::ftp_upload_file(args_for(server.port()), "/", "empty", ""));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(server.received_word("STOR empty"));
    EXPECT_EQ(server.stored(), "");
  }
  {  // malformed base64: decoded after CWD; no STOR and no QUIT
    FakeFtpServer server(Script{});
    // The trailing line feed at offset 4 is byte value 10, which the decoder rejects and reports
    // by value and offset.
    auto [outcome, printed] = run(services::ftp_upload_file(args_for(server.port()), "/", "f", "QUJD\n"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Invalid symbol 10, offset 4.");
    EXPECT_TRUE(
        printed.ends_with("Decoding base64 image data\nFailed to decode base64 data: Invalid symbol 10, offset 4.\n"));
    // CWD is sent but not PASV, so decoding happens between the directory change and the transfer
    // setup.
    EXPECT_TRUE(server.received_word("CWD"));
    EXPECT_FALSE(server.received_word("PASV"));
    EXPECT_FALSE(server.received_word("QUIT"));
  }
  {  // STOR refused: no content byte is sent
    FakeFtpServer server(with_reply("STOR", "550 Permission denied.\r\n"));
    auto [outcome, printed] = run(services::ftp_upload_file(args_for(server.port()), "/", "f", "aGVsbG8="));
    // STOR accepts 125 or 150 as the start of a transfer; any other code stops before data is
    // written.
    const std::string error = "FTP InvalidResponse: Expected code [125, 150], got response: 550 Permission denied.\r\n";
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
    EXPECT_TRUE(printed.ends_with("Uploading file: f\nFailed to upload file: " + error + "\n"));
    // No content byte arrives on a data connection after the refusal, so the transfer starts only
    // after a positive reply to STOR.
    EXPECT_EQ(server.refused_upload_bytes(), 0u);
    EXPECT_FALSE(server.received_word("QUIT"));
  }
  {  // the transfer's end answered with another code
    Script script;
    // The data itself is stored in full, and only the closing reply is wrong; [226, 250] are the
    // accepted end codes.
    script.after_data = "451 Local error in processing.\r\n";
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_upload_file(args_for(server.port()), "/", "f", "aGVsbG8="));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              "FTP InvalidResponse: Expected code [226, 250], got response: 451 Local error in processing.\r\n");
    EXPECT_EQ(server.stored(), "hello");
    EXPECT_FALSE(server.received_word("QUIT"));
  }
  {  // a file name with a line break fails the STOR step before anything is sent for it
    FakeFtpServer server(Script{});
    // The raw name, carriage return included, is echoed in the printed text, but the check fails
    // before PASV, so no DELE reaches the server.
    auto [outcome, printed] = run(services::ftp_upload_file(args_for(server.port()), "/", "f\rDELE g", "QQ=="));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(printed.ends_with("Uploading file: f\rDELE g\nFailed to upload file: " + outcome.error() + "\n"));
    EXPECT_FALSE(server.received_word("PASV"));
    EXPECT_FALSE(server.received_word("DELE"));
  }
}

TEST(FtpFake, Delete) {
  {
    FakeFtpServer server(Script{});
    // The delete path prints the directory change, the delete, the closing line and then the
    // success line.
    auto [outcome, printed] = run(services::ftp_delete_file(args_for(server.port()), "/", "old.jsonl"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn +
                           "Changing directory to: /\nDeleting file: old.jsonl\nClosing FTP connection\n"
                           "File deleted successfully\n");
    EXPECT_TRUE(server.received_word("DELE old.jsonl\r\n"));
  }
  {
    // A refused DELE stops the command with the reply as error and without QUIT.
    FakeFtpServer server(with_reply("DELE", "550 Delete operation failed.\r\n"));
    auto [outcome, printed] = run(services::ftp_delete_file(args_for(server.port()), "/", "missing"));
    const std::string error =
        "FTP InvalidResponse: Expected code [250], got response: 550 Delete operation failed.\r\n";
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
    EXPECT_TRUE(printed.ends_with("Deleting file: missing\nFailed to delete file: " + error + "\n"));
    EXPECT_FALSE(server.received_word("QUIT"));
  }
}

TEST(FtpFake, Download) {
  {  // nine-column line with a group; the requested name and "file" always
    Script script;
    // The metadata comes from the listing line even though its name is in capitals and its rights
    // start with "d". The JSON below keeps the requested name and always states "file".
    script.listing = "drwxr-xr-x 1 owner group 3 JAN 1 00:00 SHOWN.BIN\r\n-rw 1 o 1 Jan 1 00:00 other\r\n";
    // The content holds a zero byte, a 0xff byte and a line feed, to show that the data array
    // carries raw byte values.
    script.file = std::string("\x00\xff\x0a\x7f", 4);
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_download_file(args_for(server.port()), "/d", "shown.bin"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->json,
              "{\"filename\":\"shown.bin\",\"access_rights\":\"drwxr-xr-x\",\"owner\":\"owner\",\"file_size\":3,"
              "\"modified\":\"JAN 1 00:00\",\"file_type\":\"file\",\"data\":[0,255,10,127]}");
    EXPECT_EQ(printed,
              connecting(server.port()) + kLoggingIn +
                  "Changing directory to: /d\nRetrieving metadata for file: shown.bin\nRetrieving file: shown.bin\n");
    // Metadata is fetched with a LIST naming the file before the RETR that fetches its content.
    EXPECT_TRUE(server.received_word("LIST shown.bin\r\n"));
    EXPECT_TRUE(server.received_word("RETR shown.bin\r\n"));
  }
  {  // an empty file answers an empty array
    Script script;
    script.listing = "-rw-r--r-- 1 o 0 Jan 1 00:00 e\r\n";
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_download_file(args_for(server.port()), "/", "e"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->json.ends_with("\"data\":[]}"));
  }
  struct Case {
    std::string listing;
    std::string error;
  };
  // An empty listing, or one holding only empty lines, means the file was not found. A listing
  // whose first line is a total line gives a format error instead, even though a valid line for
  // the name follows it. A lone carriage return also gives a format error.
  const Case failures[] = {
      {"", "File 'x.txt' not found in directory '/pages'"},
      {"\r\n\n", "File 'x.txt' not found in directory '/pages'"},
      {"total 1\r\n-rw-r--r-- 1 o 5 Jan 1 00:00 x.txt\r\n", "Invalid metadata format for file 'x.txt'"},
      // a carriage return after the last line feed is a line of its own
      {"\r", "Invalid metadata format for file 'x.txt'"},
  };
  for (const auto& c : failures) {
    Script script;
    script.listing = c.listing;
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_download_file(args_for(server.port()), "/pages", "x.txt"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    // Every metadata failure is the last thing printed after the metadata line, and RETR is never
    // sent.
    EXPECT_TRUE(printed.ends_with("Retrieving metadata for file: x.txt\n")) << printed;
    EXPECT_FALSE(server.received_word("RETR"));
    EXPECT_FALSE(server.received_word("QUIT"));
  }
  {  // LIST refused: the metadata line, not the not-found text
    FakeFtpServer server(with_reply("LIST", "550 No such file.\r\n"));
    auto [outcome, printed] = run(services::ftp_download_file(args_for(server.port()), "/", "x"));
    // A refused LIST reports the reply, with the [150, 125] codes, under the metadata failure line
    // instead of the not-found text.
    const std::string error = "FTP InvalidResponse: Expected code [150, 125], got response: 550 No such file.\r\n";
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
    EXPECT_TRUE(printed.ends_with("Failed to retrieve file metadata: " + error + "\n"));
  }
  {  // RETR refused
    Script script = with_reply("RETR", "550 Failed to open file.\r\n");
    script.listing = "-rw-r--r-- 1 o 5 Jan 1 00:00 x\r\n";
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_download_file(args_for(server.port()), "/", "x"));
    // The RETR error names the same two codes as LIST, and the failure is printed right after the
    // retrieve line.
    const std::string error =
        "FTP InvalidResponse: Expected code [150, 125], got response: 550 Failed to open file.\r\n";
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
    EXPECT_TRUE(printed.ends_with("Retrieving file: x\nFailed to retrieve file: " + error + "\n"));
    EXPECT_FALSE(server.received_word("QUIT"));
  }
}

TEST(FtpFake, CarriageReturnAfterTheLastLineFeedIsALine) {
  Script script;
  // The trailing "\r" follows the last line feed and is not part of a CR LF pair.
  script.listing = "-rw-r--r-- 1 o 5 Jan 1 00:00 a\r\n\r";
  FakeFtpServer server(script);
  auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(outcome->size(), 1u);
  EXPECT_EQ((*outcome)[0].filename, "a");
  // In a listing that lone carriage return is its own line and is skipped with a message, leaving
  // one entry.
  EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn + "skip \r\n");
}

TEST(FtpFake, BinaryTypeAfterLogin) {
  struct Case {
    std::string reply;  // to TYPE I
    bool close_after;
    std::string error;  // empty: the command goes on and succeeds
  };
  const Case cases[] = {
      {"200 Switching to Binary mode.\r\n", false, ""},
      {"502 Command not implemented.\r\n", false, ""},
      {"504-Not for this type\r\n504 Use the default.\r\n", false, ""},
      {"", true, "FTP InvalidResponse: error: could not read reply code"},
  };
  for (const auto& c : cases) {
    Script script = with_reply("TYPE", c.reply);
    if (c.close_after) script.close_after.insert("TYPE");
    script.listing = "-rw-r--r-- 1 o 5 Jan 1 00:00 a\r\n";
    FakeFtpServer server(script);
    auto [outcome, printed] = run(services::ftp_list_files(args_for(server.port()), "/"));
    auto lines = server.received();
    ASSERT_GE(lines.size(), 3u) << c.reply;
    EXPECT_EQ(lines[2], "TYPE I\r\n");
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << c.reply << outcome.error();
      EXPECT_EQ(outcome->size(), 1u);
      EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn);
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.reply;
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(printed, connecting(server.port()) + kLoggingIn);
      // After the close, the client sends nothing past TYPE I.
      EXPECT_EQ(lines.size(), 3u);
    }
  }
}

// Servers that stop answering or send without end. Each call must end with
// its error text under short bounds; none is timed.
TEST(FtpFake, HostileServers) {
  // The bounds are shrunk so that each case ends quickly: 200 ms without progress and 4096 bytes
  // for a listing or a file.
  ftp::Limits limits;
  limits.idle = std::chrono::milliseconds(200);
  limits.max_listing_bytes = 4096;
  limits.max_file_bytes = 4096;
  const std::string idle = "FTP ConnectionError: no answer from the server for 200 ms";
  enum class Call { list, upload, download, remove };
  struct Case {
    const char* what;
    Call call;
    Script script;
    std::string error;
  };
  // Every case starts from a working script with a one-line listing and a short file, and the
  // lambda changes only the part that misbehaves.
  auto script = [](auto change) {
    Script s;
    s.listing = "-rw-r--r-- 1 o 5 Jan 1 00:00 f\r\n";
    s.file = "hello";
    change(s);
    return s;
  };
  // Each line is 32 bytes and lines are added while the size is at most 4096. That gives 129
  // lines, or 4128 bytes, just over the listing limit.
  const std::string big_listing = [] {
    std::string text;
    while (text.size() <= 4096) text += "-rw-r--r-- 1 o 5 Jan 1 00:00 f\r\n";
    return text;
  }();
  // Most cases end at the idle bound. The endless multi-line reply sends a new line each time,
  // which counts as progress, so only the reply size bound stops it. The size cases overshoot
  // their 4096-byte limits by a little.
  const Case cases[] = {
      {"no reply to TYPE", Call::list, script([](Script& s) { s.replies["TYPE"] = ""; }), idle},
      {"no reply to CWD", Call::list, script([](Script& s) { s.replies["CWD"] = ""; }), idle},
      {"no reply to PASV", Call::list, script([](Script& s) { s.replies["PASV"] = ""; }), idle},
      {"no reply before the listing", Call::list, script([](Script& s) { s.before_data = s.after_data = ""; }), idle},
      {"listing never ends", Call::list, script([](Script& s) { s.hold_data = {"LIST"}; }), idle},
      {"no reply after the listing", Call::list, script([](Script& s) { s.after_data = ""; }), idle},
      {"multi-line reply that stops", Call::list, script([](Script& s) { s.after_data = "226-Still going\r\n"; }),
       idle},
      {"no reply to QUIT", Call::list, script([](Script& s) { s.replies["QUIT"] = ""; }), idle},
      // each line is progress, so only the reply's size ends it
      {"multi-line reply without end", Call::list, script([](Script& s) { s.endless["CWD"] = "250-Still here\r\n"; }),
       "FTP InvalidResponse: reply longer than 1048576 bytes"},
      {"file never ends", Call::download, script([](Script& s) { s.hold_data = {"RETR"}; }), idle},
      {"upload never read", Call::upload, script([](Script& s) { s.hold_data = {"STOR"}; }), idle},
      {"no reply after an upload", Call::upload, script([](Script& s) { s.after_data = ""; }), idle},
      {"no reply to DELE", Call::remove, script([](Script& s) { s.replies["DELE"] = ""; }), idle},
      {"listing too long", Call::list, script([&](Script& s) { s.listing = big_listing; }),
       "FTP InvalidResponse: listing longer than 4096 bytes"},
      {"file too large", Call::download, script([](Script& s) { s.file = std::string(4097, 'x'); }),
       "FTP InvalidResponse: file larger than 4096 bytes"},
  };
  // Larger than what the sockets on both ends can buffer, so that a server
  // that reads nothing stalls the writer.
  const std::string upload = codec::encode_base64(std::string(64u << 20, 'u'));
  for (const auto& c : cases) {
    FakeFtpServer server(c.script);
    const auto args = args_for(server.port());
    // A default expected holds a value, so each branch below must set an error; otherwise the
    // assertion that follows fails.
    std::expected<void, std::string> outcome;
    switch (c.call) {
      case Call::list: {
        // The list and download results carry data, so only their error is copied into the shared
        // void outcome.
        auto r = run(services::ftp_list_files_with(limits, args, "/")).first;
        if (!r) outcome = std::unexpected(r.error());
        break;
      }
      case Call::download: {
        auto r = run(services::ftp_download_file_with(limits, args, "/", "f")).first;
        if (!r) outcome = std::unexpected(r.error());
        break;
      }
      case Call::upload:
        outcome = run(services::ftp_upload_file_with(limits, args, "/", "f", upload)).first;
        break;
      case Call::remove:
        outcome = run(services::ftp_delete_file_with(limits, args, "/", "f")).first;
        break;
    }
    ASSERT_FALSE(outcome.has_value()) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what;
    // QUIT is only sent in the case where its reply is the thing missing; every other failure
    // drops the connection without it.
    EXPECT_EQ(server.received_word("QUIT"), std::string_view(c.what) == "no reply to QUIT") << c.what;
  }
}

TEST(FtpFake, SlowButMovingTransfersFinish) {
  ftp::Limits limits;
  limits.idle = std::chrono::milliseconds(600);
  Script script;
  // Two lines of listing and a short file, both sent in pieces, so the metadata listing and the
  // content each take several gaps.
  script.listing = "-rw-r--r-- 1 o 5 Jan 1 00:00 f\r\n-rw-r--r-- 1 o 5 Jan 1 00:00 g\r\n";
  script.file = "slowly, piece by piece";
  script.data_pieces = 5;
  script.data_gap_ms = 200;  // each gap well inside the idle limit, all of them beyond it
  FakeFtpServer server(script);
  // The idle bound is 600 ms, and the transfer must finish because every single gap is shorter.
  auto [downloaded, p2] = run(services::ftp_download_file_with(limits, args_for(server.port()), "/", "f"));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  EXPECT_TRUE(
      downloaded->json.ends_with(",\"data\":[115,108,111,119,108,121,44,32,112,105,101,99,101,32,98,121,32,"
                                 "112,105,101,99,101]}"))
      << downloaded->json;
}
