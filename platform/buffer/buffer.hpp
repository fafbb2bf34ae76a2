#pragma once
// Room for large byte buffers (file contents and the texts made from them).
// First touches of fresh memory cost far more than the copying itself when the
// memory comes in 4 KiB pages; a buffer of several MiB is therefore offered to
// the kernel for huge pages, which it may use or not. Room that is reserved but
// never written costs no resident memory.
//
// Any thread; the string belongs to the caller.

#include <cstddef>
#include <string>

namespace panelwright::buffer {

// Like `text.reserve(capacity)`; a large reservation also asks for huge pages.
void reserve_large(std::string& text, std::size_t capacity);

}  // namespace panelwright::buffer
