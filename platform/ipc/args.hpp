#pragma once
// How every command the page can call (the program's own, the plugins' and the
// shell's built-in sets) takes its arguments out of a call's payload, the texts
// of the faults, and the value rules of the common argument kinds. Every fault
// reads
//   "invalid args `KEY` for command `COMMAND`: DETAIL".
// Pure functions; any thread may call.

#include "platform/json/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

// A required text argument's value: a JSON string, or the detail
// "invalid type: ..., expected a string" (JSON null included).
std::expected<std::string, std::string> read_text(const json::Value& value);
// An optional text argument's value; `value` is null when the key is absent.
// Absent and JSON null both give none; anything else but a string is the
// detail "invalid type: ..., expected a string".
std::expected<std::optional<std::string>, std::string> read_optional_text(const json::Value* value);
// A boolean argument's value, or "invalid type: ..., expected a boolean".
std::expected<bool, std::string> read_bool(const json::Value& value);

// The member `key` of the call's arguments, JSON null included; null when the
// payload is raw bytes, is not a JSON object, or has no member of that key.
const json::Value* find_argument(const json::Payload& payload, std::string_view key);

// Takes the required argument `key` of `command` out of `payload` and reads it
// with `reader` (a function of the member's value, JSON null included, giving a
// std::expected whose error is a detail). Fails with the "invalid args" text
// whose detail is, in this order: the bytes-payload detail when the payload is
// raw bytes; the reader's detail when the member is there; the missing-key
// detail when it is not (a payload that is not an object has no members).
template <class Reader>
auto take_argument(std::string_view command, std::string_view key, const json::Payload& payload, Reader&& reader)
    -> decltype(reader(std::declval<const json::Value&>())) {
  using Result = decltype(reader(std::declval<const json::Value&>()));
  if (std::holds_alternative<json::Bytes>(payload))
    return Result(std::unexpect, invalid_args_text(command, key, bytes_payload_detail(command, key)));
  const json::Value* member = find_argument(payload, key);
  if (member == nullptr)
    return Result(std::unexpect, invalid_args_text(command, key, missing_key_detail(command, key)));
  auto read = reader(*member);
  if (!read) return Result(std::unexpect, invalid_args_text(command, key, read.error()));
  return read;
}

// Takes the optional argument `key`: where find_argument finds no member (raw
// bytes, a payload that is not an object, no such key) the argument is absent
// and the result is a value-initialised one (none, for a reader that gives a
// std::optional); otherwise as take_argument. The reader sees JSON null and
// decides what it means (for most kinds: absent too).
template <class Reader>
auto take_optional_argument(std::string_view command, std::string_view key, const json::Payload& payload,
                            Reader&& reader) -> decltype(reader(std::declval<const json::Value&>())) {
  using Result = decltype(reader(std::declval<const json::Value&>()));
  const json::Value* member = find_argument(payload, key);
  if (member == nullptr) return Result();
  auto read = reader(*member);
  if (!read) return Result(std::unexpect, invalid_args_text(command, key, read.error()));
  return read;
}

// The optional text argument `key`: none when absent (as take_optional_argument
// finds it) or JSON null, otherwise as read_optional_text.
std::expected<std::optional<std::string>, std::string> take_optional_text(std::string_view command,
                                                                          std::string_view key,
                                                                          const json::Payload& payload);

}  // namespace panelwright::ipc
