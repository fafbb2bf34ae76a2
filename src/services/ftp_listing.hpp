#pragma once
// The rules that turn the lines of a directory listing into FtpFileEntry
// values. Pure; any thread.

#include "src/services/ftp_entry.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace panelwright::services {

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
// Rights are field 1 in both; file_type is "directory" when the rights start
// with "d", else "file".
std::optional<FtpFileEntry> entry_from_listing_line(std::string_view line);

// A download's metadata line, read by the same columns: rights, owner, size
// and modified, with filename and file_type left empty; nothing for a line of
// fewer than 8 fields.
std::optional<FtpFileEntry> metadata_from_listing_line(std::string_view line);

}  // namespace panelwright::services
