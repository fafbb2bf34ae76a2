#pragma once
// FTP with a plate: connecting and logging in under the caller's time limit,
// and the rules that turn listing lines into FtpFileEntry values. The four
// command bodies are declared in src/services/commands.hpp.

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
// "Failed to login: ..." when a step fails. Gives the logged-in client, or
// "Connection timed out", "Login timed out" or the FTP client's error text;
// on any failure the connection is already closed, without QUIT.
runtime::Task<std::expected<ftp::Client, std::string>> connect_ftp(FtpConnectionArgs args);

// The fields of a listing line: its maximal runs of characters that are not
// Unicode White_Space. `line` must be valid UTF-8; the views point into it.
std::vector<std::string_view> split_listing_fields(std::string_view line);

// A size column as an unsigned 64-bit decimal (an optional "+", digits only);
// 0 for anything else, a value that does not fit included.
std::uint64_t listing_size(std::string_view field);

// The entry for a listing line of at least 8 fields, or nothing.
std::optional<FtpFileEntry> entry_from_listing_line(std::string_view line);

}  // namespace panelwright::services
