// The four FTP commands end to end: through the invoke entry, against a real
// FTP server started by the test on 127.0.0.1.

#include "tests/peers/ftp/ftp_servers.hpp"
#include "tests/support/invoke/invoke_client.hpp"

#include <gtest/gtest.h>

using namespace panelwright;
using panelwright::testing::FtpServerProcess;
using test_support::invoke_and_wait;
using test_support::rejected;

namespace {

// Fixture for the FTP command tests: SetUp starts one real FTP server process, owned by server_,
// and every call goes through the invoke entry with no store state, since these commands need
// none.
class FtpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tries the server kinds in order, pyftpdlib first, and keeps the first one that is not
    // unavailable; the break stops a second server from being started.
    for (auto kind : {FtpServerProcess::Kind::pyftpdlib, FtpServerProcess::Kind::vsftpd}) {
      if (!FtpServerProcess::unavailable(kind)) {
        server_ = std::make_unique<FtpServerProcess>(kind);
        break;
      }
    }
    // With neither kind usable the test is skipped, not failed; a server that was created but is
    // not running fails the test with its own failure text.
    if (!server_) GTEST_SKIP() << "no FTP server can run here (scripts/deps/ftp.txt)";
    ASSERT_TRUE(server_->running()) << server_->failure();
  }

  // Builds connArgs for the started server's loopback port and fixed user; passing another
  // password is how the failure test gets the login refused.
  json::Value args(const std::string& password = FtpServerProcess::kPassword) const {
    return {{"ftphost", "127.0.0.1"},
            {"ftpport", server_->port()},
            {"ftpuser", FtpServerProcess::kUser},
            {"ftppassword", password},
            {"timeout", 10}};
  }

  ipc::Answer call(const std::string& command, json::Value arguments) {
    return invoke_and_wait(command, std::move(arguments), nullptr);
  }

  std::unique_ptr<FtpServerProcess> server_;
};

}  // namespace

TEST_F(FtpCommands, UploadListDownloadDelete) {
  auto uploaded = call("ftp_upload_file_command",
                       {{"connArgs", args()}, {"path", "/"}, {"filename", "hello.txt"}, {"base64data", "aGVsbG8="}});
  EXPECT_TRUE(uploaded.ok) << uploaded.json;
  EXPECT_EQ(uploaded.json, "null");
  // Checks the bytes really landed under the server's root directory, not only that the command
  // answered null.
  EXPECT_EQ(panelwright::testing::read_text(server_->root() / "hello.txt"), "hello");

  auto listed = call("ftp_list_files_command", {{"connArgs", args()}, {"path", "/"}});
  ASSERT_TRUE(listed.ok) << listed.json;
  auto entries = json::parse(listed.json);
  // The upload left exactly one file in the root, so the listing must hold exactly one entry.
  ASSERT_TRUE(entries && entries->is_array() && entries->size() == 1) << listed.json;
  EXPECT_EQ((*entries)[0]["file_type"], "file");
  // A listing carries no file content; data is filled only by the download below, as an array of
  // byte values.
  EXPECT_TRUE((*entries)[0]["data"].is_null());
  // The entry's keys stay in their own order, not sorted.
  EXPECT_EQ(listed.json.rfind(R"([{"filename":)", 0), 0u) << listed.json;

  auto downloaded = call("ftp_download_file_command", {{"connArgs", args()}, {"path", "/"}, {"filename", "hello.txt"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.json;
  // Only the start and end of the entry are pinned, so the fields between them are not compared.
  EXPECT_EQ(downloaded.json.rfind(R"({"filename":"hello.txt","access_rights":")", 0), 0u) << downloaded.json;
  EXPECT_TRUE(downloaded.json.ends_with(R"(,"file_type":"file","data":[104,101,108,108,111]})")) << downloaded.json;

  auto deleted = call("ftp_delete_file_command", {{"connArgs", args()}, {"path", "/"}, {"filename", "hello.txt"}});
  EXPECT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, "null");
  // Deletion is confirmed on the server's disk as well as by the null answer.
  EXPECT_FALSE(std::filesystem::exists(server_->root() / "hello.txt"));
}

TEST_F(FtpCommands, FailuresArriveAsTheBodysErrorText) {
  // With a wrong password the server replies 530 where the client expects 230; only the prefix is
  // compared because the rest of the reply text comes from the server.
  auto login = call("ftp_list_files_command", {{"connArgs", args("wrong")}, {"path", "/"}});
  EXPECT_FALSE(login.ok);
  auto text = json::parse(login.json);
  ASSERT_TRUE(text && text->is_string()) << login.json;
  EXPECT_TRUE(text->get<std::string>().starts_with("FTP InvalidResponse: Expected code [230], got response: 530 "))
      << login.json;

  // The base64 text is invalid, so the call fails and no file may appear in the server's root.
  auto bad_base64 = call("ftp_upload_file_command",
                         {{"connArgs", args()}, {"path", "/"}, {"filename", "x.bin"}, {"base64data", "@@@"}});
  EXPECT_FALSE(bad_base64.ok);
  EXPECT_NE(bad_base64.json, "null");
  EXPECT_FALSE(std::filesystem::exists(server_->root() / "x.bin"));

  // A missing argument is refused before the body runs.
  auto refused = call("ftp_upload_file_command", {{"connArgs", args()}, {"path", "/"}, {"filename", "y.bin"}});
  // The expected text names the key twice: once in the invoke layer's wrapper and once in the
  // command's own message.
  EXPECT_EQ(refused.json, rejected("invalid args `base64data` for command `ftp_upload_file_command`: command "
                                   "ftp_upload_file_command missing required key base64data"));
}
