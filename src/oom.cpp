/*
 * Replaces the global allocation and deallocation functions with ones built on malloc,
 * aligned_alloc and free. An allocation that fails never returns, including through the nothrow
 * forms. It writes the requested size to standard error without allocating, then aborts.
 */
#include "src/oom.hpp"

#include <unistd.h>
#include <cstdlib>
#include <new>

namespace panelwright {

namespace {

// Writes without allocating: the report must work when memory is gone.
[[noreturn]] void report_and_abort(std::size_t size) {
  char digits[24];
  int n = 0;
  // Digits come out least significant first and are copied back in reverse: 305 yields 5, 0, 3 and
  // then "305". The do-while makes a size of 0 print "0".
  do {
    digits[n++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  char line[80] = "memory allocation of ";
  std::size_t len = sizeof("memory allocation of ") - 1;
  while (n > 0) line[len++] = digits[--n];
  const char tail[] = " bytes failed\n";
  // The terminating NUL of tail is skipped so that it is not written.
  for (char c : tail)
    if (c) line[len++] = c;
  ssize_t ignored = write(STDERR_FILENO, line, len);
  (void)ignored;
  std::abort();
}

void* allocate(std::size_t size) {
  // A request for 0 bytes asks malloc for 1, so operator new still returns a distinct non-null
  // pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) report_and_abort(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so 10 bytes at alignment 16
  // become 16, and 0 asks for one alignment's worth. A rounded value smaller than size means the
  // addition wrapped, which is reported as a failure.
  std::size_t rounded = (size + a - 1) / a * a;
  if (rounded < size) report_and_abort(size);
  void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded);
  if (!p) report_and_abort(size);
  return p;
}

}  // namespace

void install_oom_report() {}

}  // namespace panelwright

void* operator new(std::size_t size) { return panelwright::allocate(size); }
void* operator new[](std::size_t size) { return panelwright::allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return panelwright::allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return panelwright::allocate_aligned(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return panelwright::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return panelwright::allocate(size); }

// The allocations above come from malloc and aligned_alloc, so every form of
// delete hands them back to free (the library's own delete would assume its
// own new, which a sanitizer build reports as a mismatch).
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
