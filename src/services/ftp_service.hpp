#pragma once
// FTP with a plate: connecting and logging in under the caller's time limit,
// and the steps of the four commands, which talk to the server. The four
// command bodies are declared in src/services/commands.hpp; they use the
// client's default bounds (ftp::Limits), and the `_with` forms below take
// others (tests use short ones). What the steps hand on is pure code of its
// own: ftp_listing.hpp reads listing lines, ftp_answer.hpp writes the answers.

#include "platform/ftp/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/records.hpp"
#include "src/services/commands.hpp"

#include <expected>
#include <string>
#include <vector>

namespace panelwright::services {

// Connects to `ftphost`:`ftpport`, reads the greeting and logs in; connecting
// and logging in each get `timeout` seconds of their own. Prints
// "Connecting to FTP server: HOST:PORT" and "Logging in with user: USER" (never
// the password), and "Failed to connect to FTP server: ..." or
// "Failed to login: ..." when a step fails. Once logged in it sends "TYPE I"
// (under the idle limit of `limits`); any reply goes on, 200 or not, and only a
// reply that cannot be read fails, with the client's error text and no line
// printed. Gives the logged-in client, or "Connection timed out",
// "Login timed out" or the FTP client's error text; on any failure the
// connection is already closed, without QUIT.
runtime::Task<std::expected<ftp::Client, std::string>> connect_ftp(FtpConnectionArgs args, ftp::Limits limits = {});

// The four command bodies of commands.hpp under `limits`.
runtime::Task<std::expected<std::vector<FtpFileEntry>, std::string>> ftp_list_files_with(ftp::Limits limits,
                                                                                         FtpConnectionArgs args,
                                                                                         std::string path);
runtime::Task<std::expected<void, std::string>> ftp_upload_file_with(ftp::Limits limits, FtpConnectionArgs args,
                                                                     std::string path, std::string filename,
                                                                     std::string base64data);
runtime::Task<std::expected<FtpEntryText, std::string>> ftp_download_file_with(ftp::Limits limits,
                                                                               FtpConnectionArgs args, std::string path,
                                                                               std::string filename);
runtime::Task<std::expected<void, std::string>> ftp_delete_file_with(ftp::Limits limits, FtpConnectionArgs args,
                                                                     std::string path, std::string filename);

}  // namespace panelwright::services
