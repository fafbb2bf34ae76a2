#pragma once
// Faults in the pages of a large buffer's spare room a little ahead of the code
// that writes it, on a thread for blocking work, so that the writer finds its
// pages present instead of stopping at each first touch of fresh memory. Only
// room just ahead of the writer is faulted in (at most `window` bytes beyond
// it), so the memory a buffer uses stays that of what was written plus the
// window. Faulting in changes no byte; where the kernel cannot do it, nothing
// happens and the writer touches its pages itself.
//
// Threads: one Prefault belongs to one writer, which calls it from one thread
// at a time; the faulting runs elsewhere, and `settle` waits for it.

#include <cstddef>
#include <memory>

namespace panelwright::buffer {

class Prefault {
 public:
  explicit Prefault(std::size_t window = 8u * 1024 * 1024);
  ~Prefault();  // settles

  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  // The writer has come to `written` bytes of the room at `begin`, which
  // holds `capacity` bytes. Starts faulting in the parts of the next `window`
  // bytes that are not yet being faulted in, a few side by side.
  void advance(const char* begin, std::size_t written, std::size_t capacity);

  // Drops the faulting not yet started and waits for the faulting under way
  // (a few MiB at most). REQUIRES: called before the room moves or is freed
  // (a reallocation, the end of the buffer's life).
  void settle();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  const char* begin_ = nullptr;
  std::size_t faulted_ = 0;  // offset up to which faulting in has been started
  std::size_t window_;
};

}  // namespace panelwright::buffer
