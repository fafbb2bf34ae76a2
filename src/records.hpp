#pragma once
// The shared records and their JSON forms: readers for the page's arguments,
// `take_argument`, and the writers of plates.
//
// Every reader returns its failure message as a value and never throws; texts
// are copied out of the JSON value, nothing refers back into it.

#include "platform/ipc/args.hpp"
#include "platform/json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright {

struct Plate {
  std::optional<std::int64_t> id;
  std::string name;
  std::string host;
  std::string size_name;
  std::string hasp_theme;
  std::string primary_color;
  std::string secondary_color;
  std::string user;
  std::string pass;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string ftp_user;
  std::string ftp_pass;
  std::string font_sizes;
  bool operator==(const Plate&) const = default;
};

struct Setting {
  std::string key;
  std::string value;
  std::string category;
  bool operator==(const Setting&) const = default;
};

struct FtpConnectionArgs {
  std::string ftphost;
  std::uint16_t ftpport = 0;
  std::string ftpuser;
  std::string ftppassword;
  std::uint64_t timeout = 0;  // seconds
  bool operator==(const FtpConnectionArgs&) const = default;
};

struct ApiConnectionArgs {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
  std::string context;
  bool operator==(const ApiConnectionArgs&) const = default;
};

template <class T>
using ReadResult = std::expected<T, std::string>;

// Record readers: an object by key, an array by declaration order; anything else
// fails with "invalid type: ..., expected struct NAME".
ReadResult<Plate> read_plate(const json::Value& v);
ReadResult<Setting> read_setting(const json::Value& v);
ReadResult<FtpConnectionArgs> read_ftp_connection_args(const json::Value& v);
ReadResult<ApiConnectionArgs> read_api_connection_args(const json::Value& v);

// Plain argument kinds.
ReadResult<std::string> read_string(const json::Value& v);           // expected "a string"
ReadResult<std::string> read_borrowed_string(const json::Value& v);  // expected "a borrowed string"
ReadResult<std::int64_t> read_i64(const json::Value& v);             // expected "i64"
ReadResult<json::Value> read_any(const json::Value& v);              // any value

// `take_argument` is the one of platform/ipc, shared with the plugins and the
// shell's built-in sets.
using ipc::take_argument;

// Writers: compact JSON, members in declaration order.
void append_plate_json(std::string& out, const Plate& plate);
std::string plate_to_json(const Plate& plate);
std::string plates_to_json(const std::vector<Plate>& plates);

}  // namespace panelwright
