#pragma once
// The JSON text of FtpFileEntry values, as the page receives them: keys in the
// order filename, access_rights, owner, file_size, modified, file_type, data;
// `data` as null or an array of numbers 0..255, written straight into the
// text. Pure; any thread.

#include "src/services/ftp_entry.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::services {

void append_ftp_entry_json(std::string& out, const FtpFileEntry& entry);
std::string ftp_entry_to_json(const FtpFileEntry& entry);
std::string ftp_entries_to_json(const std::vector<FtpFileEntry>& entries);

// Writes one FtpFileEntry's JSON text with `data` given piece by piece: each
// piece's numbers go straight into the text, so the bytes themselves are never
// kept. The text equals that of the entry with `data` set to all the pieces
// joined. One thread at a time.
class FtpEntryJsonWriter {
 public:
  // Writes every member of `entry` before `data` (whose own value is not
  // read). `expected_bytes` only sizes the text's first room; a stated size
  // over 256 MiB is not trusted beyond that.
  FtpEntryJsonWriter(const FtpFileEntry& entry, std::uint64_t expected_bytes);

  // Whether the numbers of `bytes` more bytes surely fit in the text's room,
  // so that `add` keeps the text where it is; when they may not, `add` moves
  // the text to a room at least twice as large.
  bool fits(std::size_t bytes) const;

  void add(std::string_view bytes);

  // The text written so far (not yet valid JSON).
  const std::string& text() const { return text_; }

  // The finished text; the writer is spent after it.
  std::string finish();

 private:
  std::string text_;
};

}  // namespace panelwright::services
