#pragma once
// The JSON value rules every command shares.
//
// Values are nlohmann::json with std::map objects, so members are held once each
// in ascending byte order of their keys. Numbers come in three kinds:
//   - unsigned: written without sign, fraction or exponent, fits 64 unsigned bits;
//   - negative: written with a minus sign, no fraction or exponent, below zero,
//     fits 64 signed bits;
//   - float: everything else (fraction or exponent, integers too large for their
//     range, and negative zero, which stays the float -0.0).
// Values built in code with a signed integer type that is >= 0 are treated as
// unsigned by every reader here (see `as_unsigned` / `as_negative`).
//
// Nothing here throws past its interface except where stated.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace panelwright::json {

using Value = nlohmann::json;

// Raw bytes that a page call carried instead of JSON arguments.
using Bytes = std::vector<std::uint8_t>;

// What one page call carried: JSON arguments or a byte body.
using Payload = std::variant<Value, Bytes>;

// How deep arrays and objects may nest in JSON that comes from outside (HTTP
// answer bodies, page calls). No real document comes near it; it keeps every
// value the program holds shallow enough that copying and comparing a value,
// which recurse, stay far from the end of any thread's stack.
inline constexpr std::size_t kMaxInputDepth = 512;

// Parses one JSON text. Only blank, tab, line feed and carriage return may
// surround the value. A text whose arrays/objects nest deeper than `max_depth`
// levels fails with "recursion limit exceeded". Object keys repeated in one
// object keep the later value. On failure gives a message (with the position,
// where known).
std::expected<Value, std::string> parse(std::string_view text, std::size_t max_depth = kMaxInputDepth);

// Why a text did not parse: `too_deep` when its nesting passed the bound before
// anything else was wrong with it, `invalid` otherwise. `text` is the message
// `parse` gives for it.
struct ParseError {
  enum class Kind { invalid, too_deep };
  Kind kind = Kind::invalid;
  std::string text;
};

// As `parse`, with the kind of a failure for callers that answer a text nested
// too deep apart from a broken one.
std::expected<Value, ParseError> parse_detailed(std::string_view text, std::size_t max_depth = kMaxInputDepth);

// Compact form: no whitespace, keys in byte order, the escapes below, floats in
// the shortest form that reads back (a whole float keeps ".0": 80.0, -0.0).
// Fails only when a string holds invalid UTF-8. Works without recursion, so a
// value of any depth can be written.
std::expected<std::string, std::string> write(const Value& value);

// Appends `text` as a JSON string: backslash before '"' and '\\'; \b \f \n \r \t;
// \u00XX (lowercase hex) for other control characters; everything else, '/' and
// non-ASCII included, unchanged. Bytes are copied as they are (no UTF-8 check).
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// The shortest decimal form of `d` that reads back to the same double, with ".0"
// for whole numbers ("80.0", "-0.0", "0.1", "1e+300").
std::string format_float(double d);

// The description of a refused value used in reader messages:
// "null", "boolean `true`", "integer `-5`", "floating point `5.0`",
// "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& value);

// Number kinds, by the rules above.
bool is_float(const Value& v);
std::optional<std::uint64_t> as_unsigned(const Value& v);  // unsigned kind
std::optional<std::int64_t> as_negative(const Value& v);   // negative kind

}  // namespace panelwright::json
