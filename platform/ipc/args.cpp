/*
 * Builds the fault texts of command arguments and reads the common argument kinds out of a call's
 * JSON payload. The read_ functions give only a detail text; take_optional_text, like the header's
 * templates, wraps that detail in the "invalid args" text naming the command and key.
 * find_argument is the one lookup they share, so a raw-bytes payload, a payload that is not an
 * object and a missing key all come out as absent there.
 */
#include "platform/ipc/args.hpp"

namespace panelwright::ipc {
namespace {

// Joins the fault prefix, json::describe's text of the value and the expected kind; for example
// ("invalid type: ", the integer 5, "a string") gives "invalid type: integer `5`, expected a
// string".
std::string described(std::string_view fault, const json::Value& got, std::string_view expected) {
  std::string s(fault);
  s += json::describe(got);
  s += ", expected ";
  s += expected;
  return s;
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += detail;
  return s;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s += command;
  s += " missing required key ";
  s += key;
  return s;
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s += command;
  s += " expected a value for key ";
  s += key;
  s += " but the IPC call used a bytes payload";
  return s;
}

std::string invalid_type_detail(const json::Value& got, std::string_view expected) {
  return described("invalid type: ", got, expected);
}

std::string invalid_value_detail(const json::Value& got, std::string_view expected) {
  return described("invalid value: ", got, expected);
}

std::expected<std::string, std::string> read_text(const json::Value& value) {
  // JSON null is not a string, so a required text given null fails here with "invalid type: null,
  // expected a string".
  if (!value.is_string()) return std::unexpected(invalid_type_detail(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const json::Value* value) {
  // A missing key (null pointer) and an explicit JSON null both give an empty optional; only other
  // non-string values reach read_text's fault.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = read_text(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<bool, std::string> read_bool(const json::Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_detail(value, "a boolean"));
  return value.get<bool>();
}

const json::Value* find_argument(const json::Payload& payload, std::string_view key) {
  // get_if gives null when the payload holds raw bytes rather than a JSON value, so bytes and a
  // non-object payload are both treated as having no member.
  const auto* value = std::get_if<json::Value>(&payload);
  if (value == nullptr || !value->is_object()) return nullptr;
  // find takes a std::string key here, hence the copy of the view.
  auto it = value->find(std::string(key));
  return it == value->end() ? nullptr : &*it;
}

std::expected<std::optional<std::string>, std::string> take_optional_text(std::string_view command,
                                                                          std::string_view key,
                                                                          const json::Payload& payload) {
  // A missing member passes null into read_optional_text, so absence yields none with no fault;
  // only a present value that is neither null nor a string fails.
  auto text = read_optional_text(find_argument(payload, key));
  if (!text) return std::unexpected(invalid_args_text(command, key, text.error()));
  return text;
}

}  // namespace panelwright::ipc
