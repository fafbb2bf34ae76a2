#pragma once
// The seven service command bodies. Each opens and drops its own connection;
// errors are returned as texts, never thrown. The FTP records and their JSON
// forms are in ftp_answer.hpp.

#include "platform/runtime/runtime.hpp"
#include "src/records.hpp"
#include "src/services/ftp_answer.hpp"

#include <expected>
#include <string>
#include <vector>

namespace panelwright::services {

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
