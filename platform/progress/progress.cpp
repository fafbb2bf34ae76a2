/*
 * Writes each line with its line feed in one fwrite, and flushes when the caller asks or whenever
 * standard output is a terminal.
 */
#include "platform/progress/progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace panelwright::progress {

void print_line(std::string_view line, Flush flush) {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (flush == Flush::Now || terminal) std::fflush(stdout);
}

}  // namespace panelwright::progress
