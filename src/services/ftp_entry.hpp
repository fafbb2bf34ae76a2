#pragma once
// The records of the FTP commands: one remote file, and a download's answer.

#include <cstdint>
#include <optional>
#include <string>

namespace panelwright::services {

// One remote file of a listing or a download.
struct FtpFileEntry {
  std::string filename;
  std::string access_rights;
  std::string owner;
  std::uint64_t file_size = 0;
  std::string modified;
  std::string file_type;            // "directory" or "file"
  std::optional<std::string> data;  // the file's bytes, for a download
};

// The answer of a download: its FtpFileEntry already written in the JSON form
// of ftp_answer.hpp, the `data` numbers having gone into the text as the file
// arrived.
struct FtpEntryText {
  std::string json;
};

}  // namespace panelwright::services
