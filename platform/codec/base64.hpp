#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
//
// Both functions are pure and may be called from any thread.

#include <expected>
#include <string>
#include <string_view>

namespace panelwright::codec {

// The padded encoding of `bytes`.
std::string encode_base64(std::string_view bytes);

// Strict decoding: accepts exactly the canonical padded encoding of some byte
// string (the empty text included) and nothing else: no white space, no URL-safe
// symbols, no prefix, no missing padding, no stray bits in the last symbol.
// On failure gives one of
//   "Invalid symbol B, offset N."       (B a byte value, N a zero-based position)
//   "Invalid input length: N"           (N the text's length)
//   "Invalid last symbol B, offset N."
//   "Invalid padding"
// The result is one buffer of the decoded size.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The same decoding, written over `text` itself: on success `text` holds the
// decoded bytes, with no second buffer; on failure it gives the same error and
// leaves `text` in an unspecified state.
std::expected<void, std::string> decode_base64_in_place(std::string& text);

}  // namespace panelwright::codec
