#include "src/services/ftp_service.hpp"

#include "platform/buffer/buffer.hpp"
#include "platform/codec/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>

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
using Clock = std::chrono::steady_clock;

// One whole line on standard output; a missing stream is no error.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  print_line(line);
}

// Now plus `seconds`, or now plus 30 years when the clock cannot hold the sum.
Clock::time_point deadline_after(std::uint64_t seconds) {
  constexpr std::chrono::seconds kFallback(946'080'000);
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (room < 0 || seconds > static_cast<std::uint64_t>(room)) return now + kFallback;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

using StepResult = ftp::Result<void>;

// Runs `step` on the client's strand until it finishes or `deadline` passes
// while it is still waiting. An outcome that is ready is always taken; only a
// step that is still waiting at the deadline is given up, and the client is
// aborted so that the step ends and frees what it opened. Gives nothing when
// the deadline won.
Task<std::optional<StepResult>> run_until(Clock::time_point deadline, Task<StepResult> step, ftp::Client client) {
  // A step always waits for the network at least once, so a deadline that has
  // already passed can only end it.
  if (Clock::now() >= deadline) co_return std::nullopt;
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<StepResult>)>;
  struct Race {
    explicit Race(const runtime::Executor& ex) : channel(ex, 1), timer(ex) {}
    Channel channel;
    asio::steady_timer timer;
    bool decided = false;  // touched on the strand only
  };
  auto strand = client.executor();
  auto race = std::make_shared<Race>(strand);
  race->timer.expires_at(deadline);
  race->timer.async_wait([race, client](asio::error_code ec) mutable {
    if (ec || race->decided) return;
    race->decided = true;
    race->channel.try_send(asio::error_code(), std::nullopt);
    client.abort();
  });
  asio::co_spawn(strand, std::move(step), [race](std::exception_ptr error, StepResult outcome) {
    if (race->decided) return;
    race->decided = true;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        outcome = std::unexpected(ftp::connection_error(e.what()));
      } catch (...) {
        outcome = std::unexpected(ftp::connection_error("unexpected failure"));
      }
    }
    race->channel.try_send(asio::error_code(), std::optional<StepResult>(std::move(outcome)));
    race->timer.cancel();
  });
  co_return co_await race->channel.async_receive(asio::use_awaitable);
}

Task<StepResult> connect_step(ftp::Client client, std::string host, std::uint16_t port) {
  co_return co_await client.connect(std::move(host), port);
}

Task<StepResult> login_step(ftp::Client client, std::string user, std::string password) {
  co_return co_await client.login(std::move(user), std::move(password));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string join_fields(const std::vector<std::string_view>& fields, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) out += ' ';
    out += fields[k];
  }
  return out;
}

// The fields the listing entry and the download share: 1, 3, 4 and 5 to 7.
FtpFileEntry entry_columns(const std::vector<std::string_view>& fields) {
  FtpFileEntry entry;
  entry.access_rights = std::string(fields[0]);
  entry.owner = std::string(fields[2]);
  entry.file_size = listing_size(fields[3]);
  entry.modified = join_fields(fields, 4, 7);
  return entry;
}

// "0," to "255,": each byte value's decimal digits and a comma.
struct ByteTexts {
  char text[256][4];
  std::uint8_t length[256];
  ByteTexts() {
    for (int v = 0; v < 256; ++v) {
      std::string s = std::to_string(v) + ",";
      length[v] = static_cast<std::uint8_t>(s.size());
      for (std::size_t k = 0; k < s.size(); ++k) text[v][k] = s[k];
    }
  }
};
const ByteTexts& byte_texts() {
  static const ByteTexts texts;
  return texts;
}

void append_bytes_json(std::string& out, std::string_view bytes) {
  const auto& t = byte_texts();
  std::size_t numbers = 0;  // every number with its comma
  for (unsigned char c : bytes) numbers += t.length[c];
  const std::size_t start = out.size();
  // Each number is copied as four bytes and the cursor moves by its length, so
  // the buffer has three bytes of slack at the end; the final size is exact.
  buffer::reserve_large(out, start + 1 + numbers + 3);
  out.resize_and_overwrite(start + 1 + numbers + 3, [&](char* text, std::size_t) {
    char* p = text + start;
    *p++ = '[';
    for (unsigned char c : bytes) {
      std::memcpy(p, t.text[c], 4);
      p += t.length[c];
    }
    if (!bytes.empty()) --p;  // the last number's comma
    *p++ = ']';
    return static_cast<std::size_t>(p - text);
  });
}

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

}  // namespace

Task<std::expected<ftp::Client, std::string>> connect_ftp(FtpConnectionArgs args) {
  print_line("Connecting to FTP server: ", args.ftphost + ":" + std::to_string(args.ftpport));
  ftp::Client client(runtime::executor());

  auto connected = co_await run_until(deadline_after(args.timeout),
                                      connect_step(client, args.ftphost, args.ftpport), client);
  if (!connected) co_return std::unexpected(std::string("Connection timed out"));
  if (!*connected) {
    print_line("Failed to connect to FTP server: ", connected->error());
    client.close();
    co_return std::unexpected(connected->error());
  }

  print_line("Logging in with user: ", args.ftpuser);
  auto logged_in = co_await run_until(deadline_after(args.timeout),
                                      login_step(client, args.ftpuser, args.ftppassword), client);
  if (!logged_in) co_return std::unexpected(std::string("Login timed out"));
  if (!*logged_in) {
    print_line("Failed to login: ", logged_in->error());
    client.close();
    co_return std::unexpected(logged_in->error());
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
  FtpFileEntry entry = entry_columns(fields);
  entry.filename = join_fields(fields, 7, fields.size());
  entry.file_type = entry.access_rights.starts_with('d') ? "directory" : "file";
  return entry;
}

void append_ftp_entry_json(std::string& out, const FtpFileEntry& entry) {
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
  if (entry.data) {
    append_bytes_json(out, *entry.data);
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

Task<std::expected<std::vector<FtpFileEntry>, std::string>> ftp_list_files(FtpConnectionArgs args,
                                                                           std::string path) {
  auto client = co_await connect_ftp(std::move(args));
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

Task<std::expected<void, std::string>> ftp_upload_file(FtpConnectionArgs args, std::string path,
                                                       std::string filename, std::string base64data) {
  auto client = co_await connect_ftp(std::move(args));
  if (!client) co_return std::unexpected(client.error());
  if (auto r = co_await change_directory(*client, path); !r) co_return std::unexpected(r.error());
  print_line("Decoding base64 image data");
  auto content = reported("Failed to decode base64 data: ", codec::decode_base64(base64data));
  if (!content) co_return std::unexpected(content.error());
  std::string().swap(base64data);  // the text is no longer needed during the transfer
  print_line("Uploading file: ", filename);
  if (auto r = reported("Failed to upload file: ", co_await client->stor(filename, *content)); !r) {
    co_return std::unexpected(r.error());
  }
  print_line("Closing FTP connection");
  if (auto r = co_await close_connection(*client); !r) co_return std::unexpected(r.error());
  print_line("File uploaded successfully");
  co_return std::expected<void, std::string>();
}

Task<std::expected<FtpFileEntry, std::string>> ftp_download_file(FtpConnectionArgs args, std::string path,
                                                                 std::string filename) {
  auto client = co_await connect_ftp(std::move(args));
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
  FtpFileEntry entry = entry_columns(fields);
  entry.filename = filename;
  entry.file_type = "file";
  print_line("Retrieving file: ", filename);
  auto content = reported("Failed to retrieve file: ", co_await client->retr(filename, entry.file_size));
  if (!content) co_return std::unexpected(content.error());
  if (auto r = co_await close_connection(*client); !r) co_return std::unexpected(r.error());
  entry.data = std::move(*content);
  co_return entry;
}

Task<std::expected<void, std::string>> ftp_delete_file(FtpConnectionArgs args, std::string path,
                                                       std::string filename) {
  auto client = co_await connect_ftp(std::move(args));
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

}  // namespace panelwright::services
