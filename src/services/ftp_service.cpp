#include "src/services/ftp_service.hpp"

#include "platform/buffer/relay.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/byte_numbers.hpp"
#include "platform/json/json.hpp"
#include "platform/progress/progress.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/text/utf8.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

// g++ 12 misreads asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace panelwright::services {
namespace {

using runtime::Task;

using progress::print_line;

void print_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  print_line(line);
}

using StepResult = ftp::Result<void>;

// A connect or login step; an exception that ends it becomes its error text.
Task<StepResult> guarded(Task<StepResult> step) {
  try {
    co_return co_await std::move(step);
  } catch (const std::exception& e) {
    co_return std::unexpected(ftp::connection_error(e.what()));
  } catch (...) {
    co_return std::unexpected(ftp::connection_error("unexpected failure"));
  }
}

// Runs `step` on the client's strand with `seconds` of its own, counted from
// now. Gives nothing when the deadline came first; the step has then been
// cancelled and has ended, and what it opened is closed with the client.
Task<std::optional<StepResult>> timed(ftp::Client client, std::uint64_t seconds, Task<StepResult> step) {
  runtime::Deadline deadline(runtime::deadline_after(seconds));
  auto raced =
      asio::co_spawn(client.executor(), runtime::run_until(deadline, guarded(std::move(step))), asio::use_awaitable);
  co_return co_await std::move(raced);
}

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

// A file of this many bytes or more is not trusted to be as large as stated
// when the answer's room is first reserved.
constexpr std::uint64_t kMaxStatedSize = 256ull * 1024 * 1024;

// The received bytes that may wait for the answer's writer, in blocks of about
// 1 MiB: enough that a slow moment of either side does not stall the other, few
// enough that the download's memory stays that of its answer text.
constexpr std::size_t kRelayBlocks = 4;
constexpr std::size_t kRelayBlockSize = 1024 * 1024;

// Prints `prefix` and the error when `outcome` failed; gives it on unchanged.
template <class T>
std::expected<T, std::string> reported(std::string_view prefix, std::expected<T, std::string> outcome) {
  if (!outcome) print_line(prefix, outcome.error());
  return outcome;
}

// CWD with the progress and failure lines that upload, download and delete print.
Task<ftp::Result<void>> change_directory(ftp::Client& client, std::string path) {
  print_line("Changing directory to: ", path);
  co_return reported("Failed to change directory: ", co_await client.cwd(std::move(path)));
}

Task<ftp::Result<void>> close_connection(ftp::Client& client) {
  co_return reported("Failed to close FTP connection: ", co_await client.quit());
}

// A base64 text being decoded over itself on a thread for blocking work. The
// job owns the text, so a call that ends before it asks for the outcome leaves
// the job to finish and free it on its own.
class Decoding {
 public:
  using Outcome = std::expected<std::string, std::string>;

  explicit Decoding(const runtime::Executor& ex) : done_(ex, 1) {}

  void run(std::string text) {
    auto r = codec::decode_base64_in_place(text);
    done_.try_send(asio::error_code(), r ? Outcome(std::move(text)) : Outcome(std::unexpected(r.error())));
  }

  // REQUIRES: awaited once.
  Task<Outcome> outcome() { co_return co_await done_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, Outcome)> done_;
};

std::shared_ptr<Decoding> decode_beside(std::string text) {
  auto decoding = std::make_shared<Decoding>(runtime::executor());
  asio::post(runtime::blocking_pool(),
             [decoding, text = std::move(text)]() mutable { decoding->run(std::move(text)); });
  return decoding;
}

}  // namespace

Task<std::expected<ftp::Client, std::string>> connect_ftp(FtpConnectionArgs args, ftp::Limits limits) {
  print_line("Connecting to FTP server: ", args.ftphost + ":" + std::to_string(args.ftpport));
  ftp::Client client(runtime::executor(), limits);

  auto connected = co_await timed(client, args.timeout, client.connect(args.ftphost, args.ftpport));
  if (!connected) {
    client.close();
    co_return std::unexpected(std::string("Connection timed out"));
  }
  if (!*connected) {
    print_line("Failed to connect to FTP server: ", connected->error());
    client.close();
    co_return std::unexpected(connected->error());
  }

  print_line("Logging in with user: ", args.ftpuser);
  auto logged_in = co_await timed(client, args.timeout, client.login(args.ftpuser, args.ftppassword));
  if (!logged_in) {
    client.close();
    co_return std::unexpected(std::string("Login timed out"));
  }
  if (!*logged_in) {
    print_line("Failed to login: ", logged_in->error());
    client.close();
    co_return std::unexpected(logged_in->error());
  }

  // Files go byte for byte: a server whose default type is ASCII would rewrite
  // line ends. A server that refuses the type is used in its default one.
  auto binary = co_await client.set_binary_type();
  if (!binary) {
    client.close();
    co_return std::unexpected(binary.error());
  }
  co_return client;
}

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

namespace {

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

}  // namespace

FtpEntryWriter::FtpEntryWriter(const FtpFileEntry& entry, std::uint64_t expected_bytes) {
  append_entry_head(text_, entry);
  const auto room = std::min(expected_bytes, kMaxStatedSize);
  text_.reserve(text_.size() + 4 * static_cast<std::size_t>(room) + 3);
  text_ += '[';
}

void FtpEntryWriter::add(std::string_view bytes) {
  if (text_.size() + 4 * bytes.size() + 3 > text_.capacity()) prefault_.settle();  // the text is about to move
  codec::append_byte_numbers(text_, bytes);
  prefault_.advance(text_.data(), text_.size(), text_.capacity());
}

std::string FtpEntryWriter::finish() {
  prefault_.settle();
  close_numbers(text_);
  text_ += '}';
  return std::move(text_);
}

void FtpEntryWriter::append_data(std::string& out, std::string_view bytes) {
  out += '[';
  codec::append_byte_numbers(out, bytes);
  close_numbers(out);
}

void append_ftp_entry_json(std::string& out, const FtpFileEntry& entry) {
  append_entry_head(out, entry);
  if (entry.data) {
    FtpEntryWriter::append_data(out, *entry.data);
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

Task<std::expected<std::vector<FtpFileEntry>, std::string>> ftp_list_files_with(ftp::Limits limits,
                                                                                FtpConnectionArgs args,
                                                                                std::string path) {
  auto client = co_await connect_ftp(std::move(args), limits);
  if (!client) co_return std::unexpected(client.error());
  if (auto r = co_await client->cwd(std::move(path)); !r) co_return std::unexpected(r.error());
  auto lines = co_await client->list(std::nullopt);
  if (!lines) co_return std::unexpected(lines.error());
  std::vector<FtpFileEntry> entries;
  for (const auto& line : *lines) {
    if (auto entry = entry_from_listing_line(line)) {
      entries.push_back(std::move(*entry));
    } else {
      print_line("skip ", line);
    }
  }
  if (auto r = co_await client->quit(); !r) co_return std::unexpected(r.error());
  co_return entries;
}

Task<std::expected<void, std::string>> ftp_upload_file_with(ftp::Limits limits, FtpConnectionArgs args,
                                                            std::string path, std::string filename,
                                                            std::string base64data) {
  // The text is decoded over itself (the content needs no buffer of its own) on
  // a thread for blocking work while the connection is set up; its outcome is
  // taken only where the decoding step stands, after CWD.
  auto decoding = decode_beside(std::move(base64data));
  auto client = co_await connect_ftp(std::move(args), limits);
  if (!client) co_return std::unexpected(client.error());
  if (auto r = co_await change_directory(*client, path); !r) co_return std::unexpected(r.error());
  print_line("Decoding base64 image data");
  auto content = reported("Failed to decode base64 data: ", co_await decoding->outcome());
  if (!content) co_return std::unexpected(content.error());
  print_line("Uploading file: ", filename);
  if (auto r = reported("Failed to upload file: ", co_await client->stor(filename, *content)); !r) {
    co_return std::unexpected(r.error());
  }
  print_line("Closing FTP connection");
  if (auto r = co_await close_connection(*client); !r) co_return std::unexpected(r.error());
  print_line("File uploaded successfully");
  co_return std::expected<void, std::string>();
}

Task<std::expected<FtpEntryText, std::string>> ftp_download_file_with(ftp::Limits limits, FtpConnectionArgs args,
                                                                      std::string path, std::string filename) {
  auto client = co_await connect_ftp(std::move(args), limits);
  if (!client) co_return std::unexpected(client.error());
  if (auto r = co_await change_directory(*client, path); !r) co_return std::unexpected(r.error());
  print_line("Retrieving metadata for file: ", filename);
  auto lines = reported("Failed to retrieve file metadata: ", co_await client->list(filename));
  if (!lines) co_return std::unexpected(lines.error());
  if (lines->empty()) {
    co_return std::unexpected("File '" + filename + "' not found in directory '" + path + "'");
  }
  auto fields = split_listing_fields(lines->front());
  if (fields.size() < 8) co_return std::unexpected("Invalid metadata format for file '" + filename + "'");
  FtpFileEntry entry = listing_columns(fields).entry;
  entry.filename = filename;
  entry.file_type = "file";
  lines->clear();
  // The answer is written while the file arrives, each piece on another thread
  // while the next one is received; the file's bytes are never kept whole.
  FtpEntryWriter answer(entry, entry.file_size);
  buffer::Relay relay([&answer](std::string_view piece) { answer.add(piece); }, kRelayBlocks, kRelayBlockSize);
  ftp::ChunkSink sink = [&relay](std::string_view piece) { relay.put(piece); };
  print_line("Retrieving file: ", filename);
  auto received = reported("Failed to retrieve file: ", co_await client->retr(filename, std::move(sink)));
  if (!received) co_return std::unexpected(received.error());
  if (auto r = co_await close_connection(*client); !r) co_return std::unexpected(r.error());
  relay.finish();
  co_return FtpEntryText{answer.finish()};
}

Task<std::expected<void, std::string>> ftp_delete_file_with(ftp::Limits limits, FtpConnectionArgs args,
                                                            std::string path, std::string filename) {
  auto client = co_await connect_ftp(std::move(args), limits);
  if (!client) co_return std::unexpected(client.error());
  if (auto r = co_await change_directory(*client, path); !r) co_return std::unexpected(r.error());
  print_line("Deleting file: ", filename);
  if (auto r = reported("Failed to delete file: ", co_await client->dele(filename)); !r) {
    co_return std::unexpected(r.error());
  }
  print_line("Closing FTP connection");
  if (auto r = co_await close_connection(*client); !r) co_return std::unexpected(r.error());
  print_line("File deleted successfully");
  co_return std::expected<void, std::string>();
}

Task<std::expected<std::vector<FtpFileEntry>, std::string>> ftp_list_files(FtpConnectionArgs args, std::string path) {
  return ftp_list_files_with({}, std::move(args), std::move(path));
}

Task<std::expected<void, std::string>> ftp_upload_file(FtpConnectionArgs args, std::string path, std::string filename,
                                                       std::string base64data) {
  return ftp_upload_file_with({}, std::move(args), std::move(path), std::move(filename), std::move(base64data));
}

Task<std::expected<FtpEntryText, std::string>> ftp_download_file(FtpConnectionArgs args, std::string path,
                                                                 std::string filename) {
  return ftp_download_file_with({}, std::move(args), std::move(path), std::move(filename));
}

Task<std::expected<void, std::string>> ftp_delete_file(FtpConnectionArgs args, std::string path, std::string filename) {
  return ftp_delete_file_with({}, std::move(args), std::move(path), std::move(filename));
}

}  // namespace panelwright::services
