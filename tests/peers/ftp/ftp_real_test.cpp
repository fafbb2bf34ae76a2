// The four FTP commands against real servers: vsftpd and pyftpdlib (stock, in
// ASCII type until told otherwise, and starting in binary type), each started
// by the test on 127.0.0.1. The servers differ (vsftpd answers LIST with 150,
// pyftpdlib with 125; a LIST of a missing name is an empty listing on one and
// a 550 on the other), and the commands must take each as it is.
#include "ftp_servers.hpp"
#include "platform/codec/base64.hpp"
#include "src/services/ftp_service.hpp"
#include "tests/support/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace panelwright;
using panelwright::testing::FtpServerProcess;
using Kind = FtpServerProcess::Kind;
namespace fs = std::filesystem;

namespace {

class FtpRealServer : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (auto why = FtpServerProcess::unavailable(GetParam())) GTEST_SKIP() << *why;
    server_ = std::make_unique<FtpServerProcess>(GetParam());
    ASSERT_TRUE(server_->running()) << server_->failure();
  }

  FtpConnectionArgs args() const {
    return FtpConnectionArgs{"127.0.0.1", server_->port(), FtpServerProcess::kUser, FtpServerProcess::kPassword, 10};
  }

  template <class T>
  static T run(runtime::Task<T> task) {
    auto quiet = panelwright::testing::capture_stdout();  // the progress lines are not under test here
    return runtime::block_on(std::move(task));
  }

  std::unique_ptr<FtpServerProcess> server_;
};

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

const services::FtpFileEntry* find_entry(const std::vector<services::FtpFileEntry>& entries, const std::string& name) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.filename == name; });
  return it == entries.end() ? nullptr : &*it;
}

// The content of a download's answer, and the answer with its data left out.
std::pair<std::string, json::Value> read_answer(const services::FtpEntryText& answer) {
  auto parsed = json::parse(answer.json);
  if (!parsed || !parsed->is_object() || !(*parsed)["data"].is_array()) return {};
  std::string bytes;
  for (const auto& n : (*parsed)["data"]) bytes += static_cast<char>(n.get<int>());
  parsed->erase("data");
  return {bytes, *parsed};
}

}  // namespace

TEST_P(FtpRealServer, UploadListDownloadDelete) {
  fs::create_directories(server_->root() / "pages");
  server_->give_to_user(server_->root() / "pages");
  const std::string content = random_bytes(300 * 1024 + 7);
  const std::string name = "layout  v2.bin";  // two blanks: the listing shows them as one

  auto uploaded = run(services::ftp_upload_file(args(), "/pages", name, codec::encode_base64(content)));
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  EXPECT_TRUE(panelwright::testing::read_text(server_->root() / "pages" / name) == content);
  auto empty = run(services::ftp_upload_file(args(), "/pages", "empty.json", ""));
  ASSERT_TRUE(empty.has_value()) << empty.error();

  auto root_listing = run(services::ftp_list_files(args(), "/"));
  ASSERT_TRUE(root_listing.has_value()) << root_listing.error();
  const auto* dir = find_entry(*root_listing, "pages");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->file_type, "directory");
  EXPECT_TRUE(dir->access_rights.starts_with("d"));

  auto listing = run(services::ftp_list_files(args(), "/pages"));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  // The servers write nine columns (owner and group).
  const auto* file = find_entry(*listing, "layout v2.bin");
  ASSERT_NE(file, nullptr) << services::ftp_entries_to_json(*listing);
  EXPECT_EQ(file->file_type, "file");
  EXPECT_EQ(file->access_rights, "-rw-r--r--");
  EXPECT_EQ(file->file_size, content.size());
  EXPECT_EQ(std::count(file->modified.begin(), file->modified.end(), ' '), 2) << file->modified;
  EXPECT_FALSE(file->data.has_value());
  ASSERT_NE(find_entry(*listing, "empty.json"), nullptr);
  EXPECT_EQ(find_entry(*listing, "empty.json")->file_size, 0u);

  auto downloaded = run(services::ftp_download_file(args(), "/pages", name));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  auto [bytes, entry] = read_answer(*downloaded);
  EXPECT_EQ(entry["filename"], name);
  EXPECT_EQ(entry["file_type"], "file");
  EXPECT_EQ(entry["file_size"], file->file_size);
  EXPECT_EQ(entry["modified"], file->modified);
  EXPECT_EQ(entry["owner"], file->owner);
  EXPECT_EQ(bytes.size(), content.size());
  EXPECT_TRUE(bytes == content);
  auto nothing = run(services::ftp_download_file(args(), "/pages", "empty.json"));
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_TRUE(nothing->json.ends_with("\"data\":[]}"));

  auto deleted = run(services::ftp_delete_file(args(), "/pages", name));
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_FALSE(fs::exists(server_->root() / "pages" / name));
  auto after = run(services::ftp_list_files(args(), "/pages"));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(find_entry(*after, "layout v2.bin"), nullptr);
}

TEST_P(FtpRealServer, RefusalsComeBackAsTheServersReplies) {
  auto wrong = args();
  wrong.ftppassword = "not-the-password";
  auto login = run(services::ftp_list_files(wrong, "/"));
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error().starts_with("FTP InvalidResponse: Expected code [230], got response: 530 "))
      << login.error();

  auto cwd = run(services::ftp_list_files(args(), "/no-such-folder"));
  ASSERT_FALSE(cwd.has_value());
  EXPECT_TRUE(cwd.error().starts_with("FTP InvalidResponse: Expected code [250], got response: 550 ")) << cwd.error();

  auto dele = run(services::ftp_delete_file(args(), "/", "missing.txt"));
  ASSERT_FALSE(dele.has_value());
  EXPECT_TRUE(dele.error().starts_with("FTP InvalidResponse: Expected code [250], got response: 550 ")) << dele.error();

  auto download = run(services::ftp_download_file(args(), "/", "missing.txt"));
  ASSERT_FALSE(download.has_value());
  if (GetParam() == Kind::vsftpd) {
    EXPECT_EQ(download.error(), "File 'missing.txt' not found in directory '/'");
  } else {
    EXPECT_TRUE(download.error().starts_with("FTP InvalidResponse: Expected code [150, 125], got response: 550 "))
        << download.error();
  }
}

// Every byte value, line ends in both forms and a lone carriage return at the
// end: what an ASCII-type transfer would rewrite.
TEST_P(FtpRealServer, EveryByteValueSurvivesBothWays) {
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  const std::string content = all + "a\r\nb\nc\r" + all;
  auto uploaded = run(services::ftp_upload_file(args(), "/", "bytes.bin", codec::encode_base64(content)));
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  EXPECT_TRUE(panelwright::testing::read_text(server_->root() / "bytes.bin") == content);

  auto downloaded = run(services::ftp_download_file(args(), "/", "bytes.bin"));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  auto [bytes, entry] = read_answer(*downloaded);
  EXPECT_TRUE(bytes == content);
  EXPECT_EQ(entry["file_size"], content.size());
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpRealServer,
                         ::testing::Values(Kind::vsftpd, Kind::pyftpdlib, Kind::pyftpdlib_ascii), [](const auto& info) {
                           switch (info.param) {
                             case Kind::vsftpd:
                               return "vsftpd";
                             case Kind::pyftpdlib:
                               return "pyftpdlib";
                             default:
                               return "pyftpdlib_ascii";
                           }
                         });
