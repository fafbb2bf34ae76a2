#pragma once
// What the process writes to standard output or standard error while a test
// step runs, caught at the file descriptor (so C stdio, iostreams and the
// progress lines alike, from any thread) in a temporary file:
//   auto out = capture_stdout();
//   ...
//   EXPECT_EQ(out.finish(), "line\n");
// The stream is given back by finish() or, at the latest, when the capture
// ends (as when an ASSERT leaves the test early).

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

namespace panelwright::testing {

class OutputCapture {
 public:
  // Starts capturing `fd` (STDOUT_FILENO or STDERR_FILENO); throws when the
  // descriptor cannot be redirected.
  explicit OutputCapture(int fd) : fd_(fd) {
    flush_all();
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("capture: no temporary file");
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(::fileno(file_), fd_) < 0) {
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
      std::fclose(file_);
      throw std::runtime_error("capture: cannot redirect descriptor " + std::to_string(fd_));
    }
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture() { finish(); }

  // Ends the capture: flushes what stdio and iostreams still buffer (progress
  // lines left for later among them), gives the stream back, and returns what
  // was written. "" when already finished.
  std::string finish() {
    if (saved_ < 0) return {};
    flush_all();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  static void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }

  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

inline OutputCapture capture_stdout() { return OutputCapture(STDOUT_FILENO); }
inline OutputCapture capture_stderr() { return OutputCapture(STDERR_FILENO); }

}  // namespace panelwright::testing
