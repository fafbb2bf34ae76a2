#pragma once
// FTP with a plate: connecting and logging in under the caller's time limit,
// and the rules that turn listing lines into FtpFileEntry values. The four
// command bodies are declared in src/services/commands.hpp; they use the
// client's default bounds (ftp::Limits), and the `_with` forms below take
// others (tests use short ones).

#include "platform/buffer/prefault.hpp"
#include "platform/ftp/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/records.hpp"
#include "src/services/commands.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// The fields of a listing line: its maximal runs of characters that are not
// Unicode White_Space. `line` must be valid UTF-8; the views point into it.
std::vector<std::string_view> split_listing_fields(std::string_view line);

// A size column as an unsigned 64-bit decimal (an optional "+", digits only);
// 0 for anything else, a value that does not fit included.
std::uint64_t listing_size(std::string_view field);

// The entry for a listing line of at least 8 fields, or nothing. Fields count
// from 1. A line of at least 9 fields whose field 6 is a month (Jan to Dec, any
// case) and whose field 5 has the size rule's form (an optional "+" and digits)
// has a group column: owner 3, size 5, modified 6 to 8, name 9 to the last.
// Every other line: owner 3, size 4, modified 5 to 7, name 8 to the last.
// Rights are field 1 in both; a download reads its metadata line the same way.
std::optional<FtpFileEntry> entry_from_listing_line(std::string_view line);

// Writes one FtpFileEntry's JSON text, the form of append_ftp_entry_json, with
// `data` given piece by piece: each piece's numbers go straight into the text,
// so the bytes themselves are never kept, and the text's fresh pages are
// faulted in just ahead of the writing. The text equals that of the entry with
// `data` set to all the pieces joined.
class FtpEntryWriter {
 public:
  // Writes every member of `entry` before `data` (whose own value is not
  // read). `expected_bytes` only sizes the text's first room.
  FtpEntryWriter(const FtpFileEntry& entry, std::uint64_t expected_bytes);

  void add(std::string_view bytes);

  // The finished text; the writer is spent after it.
  std::string finish();

  // Appends `bytes` as one array of numbers, "[0,255]", to `out`.
  static void append_data(std::string& out, std::string_view bytes);

 private:
  std::string text_;
  buffer::Prefault prefault_;
};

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
