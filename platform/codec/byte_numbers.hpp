#pragma once
// Bytes written as their decimal numbers, each followed by a comma: the bytes
// 0, 9 and 255 give "0,9,255,". Pure; any thread.

#include <string>
#include <string_view>

namespace panelwright::codec {

// Appends the numbers of `bytes` to `out`. When the room left is short, the
// room grows to at least twice its size, so that appending piece by piece
// costs no more than appending at once; otherwise `out` keeps its buffer.
// At most 4 * bytes.size() + 3 bytes of room beyond the text are needed.
void append_byte_numbers(std::string& out, std::string_view bytes);

// The same with the loop that runs on every processor, whatever vector
// instructions the one at hand offers (append_byte_numbers picks the fastest
// loop the processor runs).
void append_byte_numbers_portable(std::string& out, std::string_view bytes);

}  // namespace panelwright::codec
