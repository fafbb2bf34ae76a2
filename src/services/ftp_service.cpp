#include "src/services/ftp_service.hpp"

#include "platform/buffer/relay.hpp"
#include "platform/progress/progress.hpp"
#include "platform/runtime/deadline.hpp"
#include "src/services/ftp_entry_writer.hpp"
#include "src/services/ftp_listing.hpp"
#include "src/services/ftp_upload_decoding.hpp"

#include <optional>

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
  // The text is decoded while the connection is set up; its outcome is taken
  // only where the decoding step stands, after CWD.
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
  auto metadata = metadata_from_listing_line(lines->front());
  if (!metadata) co_return std::unexpected("Invalid metadata format for file '" + filename + "'");
  FtpFileEntry entry = std::move(*metadata);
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
