#include "src/services/ftp_listing.hpp"

#include "platform/text/utf8.hpp"

#include <limits>
#include <string>

namespace panelwright::services {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string join_fields(const std::vector<std::string_view>& fields, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) out += ' ';
    out += fields[k];
  }
  return out;
}

bool is_month(std::string_view field) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (field.size() != 3) return false;
  char lower[3];
  for (std::size_t k = 0; k < 3; ++k) {
    char c = field[k];
    lower[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (auto month : kMonths) {
    if (month == std::string_view(lower, 3)) return true;
  }
  return false;
}

// The size rule's form: an optional single "+" and one or more digits.
bool is_size_form(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The columns a listing entry and a download share, from a line of at least 8
// fields, and the field where the name starts. A line with a group column
// between owner and size (nine columns: field 6 a month, field 5 a number) is
// read with the size one field later; every other line by the eight-column
// positions: rights, links, owner, size, month, day, time or year, name.
struct Columns {
  FtpFileEntry entry;
  std::size_t name_from = 0;
};
Columns listing_columns(const std::vector<std::string_view>& fields) {
  const bool nine = fields.size() >= 9 && is_month(fields[5]) && is_size_form(fields[4]);
  const std::size_t size_at = nine ? 4 : 3;
  Columns columns;
  columns.entry.access_rights = std::string(fields[0]);
  columns.entry.owner = std::string(fields[2]);
  columns.entry.file_size = listing_size(fields[size_at]);
  columns.entry.modified = join_fields(fields, size_at + 1, size_at + 4);
  columns.name_from = size_at + 4;
  return columns;
}

}  // namespace

std::vector<std::string_view> split_listing_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t at = i;
    bool blank = is_white_space(text::code_point_at(line, i, i));
    if (blank && start != std::string_view::npos) {
      fields.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

std::uint64_t listing_size(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<FtpFileEntry> entry_from_listing_line(std::string_view line) {
  auto fields = split_listing_fields(line);
  if (fields.size() < 8) return std::nullopt;
  auto columns = listing_columns(fields);
  FtpFileEntry entry = std::move(columns.entry);
  entry.filename = join_fields(fields, columns.name_from, fields.size());
  entry.file_type = entry.access_rights.starts_with('d') ? "directory" : "file";
  return entry;
}

std::optional<FtpFileEntry> metadata_from_listing_line(std::string_view line) {
  auto fields = split_listing_fields(line);
  if (fields.size() < 8) return std::nullopt;
  return listing_columns(fields).entry;
}

}  // namespace panelwright::services
