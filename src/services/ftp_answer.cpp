#include "src/services/ftp_answer.hpp"

#include "platform/codec/byte_numbers.hpp"
#include "platform/json/json.hpp"

#include <algorithm>

namespace panelwright::services {
namespace {

// A file of this many bytes or more is not trusted to be as large as stated
// when the answer's room is first reserved.
constexpr std::uint64_t kMaxStatedSize = 256ull * 1024 * 1024;

// Every member up to and including the key of `data`.
void append_entry_head(std::string& out, const FtpFileEntry& entry) {
  out += "{\"filename\":";
  json::append_quoted(out, entry.filename);
  out += ",\"access_rights\":";
  json::append_quoted(out, entry.access_rights);
  out += ",\"owner\":";
  json::append_quoted(out, entry.owner);
  out += ",\"file_size\":";
  out += std::to_string(entry.file_size);
  out += ",\"modified\":";
  json::append_quoted(out, entry.modified);
  out += ",\"file_type\":";
  json::append_quoted(out, entry.file_type);
  out += ",\"data\":";
}

// Ends an array opened with "[" whose numbers each carry a comma.
void close_numbers(std::string& out) {
  if (out.back() == ',') {
    out.back() = ']';
  } else {
    out += ']';
  }
}

// Appends `bytes` as one array of numbers, "[0,255]", to `out`.
void append_data(std::string& out, std::string_view bytes) {
  out += '[';
  codec::append_byte_numbers(out, bytes);
  close_numbers(out);
}

}  // namespace

FtpEntryJsonWriter::FtpEntryJsonWriter(const FtpFileEntry& entry, std::uint64_t expected_bytes) {
  append_entry_head(text_, entry);
  text_ += '[';
  // The room counts from the "[" on, so that a file of the stated size fits
  // whatever its bytes.
  const auto room = std::min(expected_bytes, kMaxStatedSize);
  text_.reserve(text_.size() + 4 * static_cast<std::size_t>(room) + 3);
}

// The room append_byte_numbers needs beyond the text.
bool FtpEntryJsonWriter::fits(std::size_t bytes) const { return text_.size() + 4 * bytes + 3 <= text_.capacity(); }

void FtpEntryJsonWriter::add(std::string_view bytes) { codec::append_byte_numbers(text_, bytes); }

std::string FtpEntryJsonWriter::finish() {
  close_numbers(text_);
  text_ += '}';
  return std::move(text_);
}

void append_ftp_entry_json(std::string& out, const FtpFileEntry& entry) {
  append_entry_head(out, entry);
  if (entry.data) {
    append_data(out, *entry.data);
  } else {
    out += "null";
  }
  out += '}';
}

std::string ftp_entry_to_json(const FtpFileEntry& entry) {
  std::string out;
  append_ftp_entry_json(out, entry);
  return out;
}

std::string ftp_entries_to_json(const std::vector<FtpFileEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    append_ftp_entry_json(out, entries[i]);
  }
  out += ']';
  return out;
}

}  // namespace panelwright::services
