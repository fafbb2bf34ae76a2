#pragma once
// The seven service command bodies. Each opens and drops its own connection;
// errors are returned as texts, never thrown.

#include "platform/runtime/runtime.hpp"
#include "src/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

// JSON forms, keys in the order filename, access_rights, owner, file_size,
// modified, file_type, data; `data` as null or an array of numbers 0..255,
// written straight into the text.
void append_ftp_entry_json(std::string& out, const FtpFileEntry& entry);

// The answer of a download: its FtpFileEntry already written in that JSON form,
// the `data` numbers having gone into the text as the file arrived.
struct FtpEntryText {
  std::string json;
};

std::string ftp_entry_to_json(const FtpFileEntry& entry);
std::string ftp_entries_to_json(const std::vector<FtpFileEntry>& entries);

runtime::Task<std::expected<std::vector<FtpFileEntry>, std::string>> ftp_list_files(FtpConnectionArgs args,
                                                                                    std::string path);
runtime::Task<std::expected<void, std::string>> ftp_upload_file(FtpConnectionArgs args, std::string path,
                                                                std::string filename, std::string base64data);
runtime::Task<std::expected<FtpEntryText, std::string>> ftp_download_file(FtpConnectionArgs args, std::string path,
                                                                          std::string filename);
runtime::Task<std::expected<void, std::string>> ftp_delete_file(FtpConnectionArgs args, std::string path,
                                                                std::string filename);

// ApiResponse objects: {"body": ..., "status": N}. Never fail.
runtime::Task<json::Value> api_get(ApiConnectionArgs args);
runtime::Task<json::Value> api_post(ApiConnectionArgs args, json::Value payload);

// The entity list of a Home Assistant server, or the error text.
runtime::Task<std::expected<json::Value, std::string>> hass_fetch_entities(std::string hassurl, std::string token);

}  // namespace panelwright::services
