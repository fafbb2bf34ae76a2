#pragma once
// A download's answer, written as the file arrives: FtpEntryJsonWriter with the
// text's fresh pages faulted in just ahead of the writing (buffer::Prefault,
// on the pool for blocking work), so that the writer seldom stops at a first
// touch of fresh memory. The text is that of FtpEntryJsonWriter, byte for byte.
//
// Threads: one thread at a time calls the writer.

#include "platform/buffer/prefault.hpp"
#include "src/services/ftp_answer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace panelwright::services {

class FtpEntryWriter {
 public:
  // As FtpEntryJsonWriter's.
  FtpEntryWriter(const FtpFileEntry& entry, std::uint64_t expected_bytes);

  void add(std::string_view bytes);

  // The finished text; the writer is spent after it.
  std::string finish();

 private:
  FtpEntryJsonWriter json_;
  buffer::Prefault prefault_;  // declared after json_: settles before the text is freed
};

}  // namespace panelwright::services
