#pragma once
// The texts of a page call's argument faults, shared by every command the page
// can call (the program's own, the plugins' and the shell's built-in sets), and
// the value rules of text arguments. Every fault reads
//   "invalid args `KEY` for command `COMMAND`: DETAIL".
// Pure functions; any thread may call.

#include "platform/json/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::ipc {

// "invalid args `KEY` for command `COMMAND`: DETAIL".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// The details.
// "command COMMAND missing required key KEY"
std::string missing_key_detail(std::string_view command, std::string_view key);
// "command COMMAND expected a value for key KEY but the IPC call used a bytes payload"
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// "invalid type: DESCRIPTION, expected EXPECTED", DESCRIPTION as json::describe gives it.
std::string invalid_type_detail(const json::Value& got, std::string_view expected);
// "invalid value: DESCRIPTION, expected EXPECTED": the type fits, the value does not.
std::string invalid_value_detail(const json::Value& got, std::string_view expected);
inline constexpr std::string_view kArgumentsNotAMap = "command arguments must be a map";

// A required text argument's value: a JSON string, or the detail
// "invalid type: ..., expected a string" (JSON null included).
std::expected<std::string, std::string> read_text(const json::Value& value);
// An optional text argument's value; `value` is null when the key is absent.
// Absent and JSON null both give none; anything else but a string is the
// detail "invalid type: ..., expected a string".
std::expected<std::optional<std::string>, std::string> read_optional_text(const json::Value* value);

}  // namespace panelwright::ipc
