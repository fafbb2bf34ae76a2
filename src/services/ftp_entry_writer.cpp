/*
 * Passes each received piece to FtpEntryJsonWriter, then moves the prefault up to the text's new
 * size and capacity, settling it first whenever the text may move.
 */
#include "src/services/ftp_entry_writer.hpp"

namespace panelwright::services {

FtpEntryWriter::FtpEntryWriter(const FtpFileEntry& entry, std::uint64_t expected_bytes)
    : json_(entry, expected_bytes) {}

void FtpEntryWriter::add(std::string_view bytes) {
  if (!json_.fits(bytes.size())) prefault_.settle();  // the text is about to move
  json_.add(bytes);
  const std::string& text = json_.text();
  prefault_.advance(text.data(), text.size(), text.capacity());
}

std::string FtpEntryWriter::finish() {
  prefault_.settle();
  return json_.finish();
}

}  // namespace panelwright::services
