#include "platform/buffer/buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace panelwright::buffer {
namespace {

constexpr std::size_t kLarge = 4u * 1024 * 1024;

// An advice that the kernel refuses changes nothing.
void advise_huge_pages(char* begin, std::size_t length) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(begin) + length) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void reserve_large(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  if (capacity < kLarge) {
    text.reserve(capacity);
    return;
  }
  // The new room is advised before the old bytes are copied in, so that every
  // page of it can be a huge one.
  std::string fresh;
  fresh.reserve(capacity);
  advise_huge_pages(fresh.data(), fresh.capacity());
  fresh.append(text);
  text.swap(fresh);
}

}  // namespace panelwright::buffer
