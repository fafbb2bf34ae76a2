#pragma once
// Progress lines on standard output: plain lines, one per event, with no level
// and no time stamp. Every command and plugin that reports progress writes
// through here, so the rules below hold for all of them.

#include <string_view>

namespace panelwright::progress {

// Flush::Later leaves the line in the stream's buffer because the same call
// follows with more lines (the last of them flushes them all).
enum class Flush { Later, Now };

// Writes `line` and a line feed to standard output as one piece, so lines of
// concurrent calls never mix. With Flush::Now the stream is flushed, so a
// call's lines reach a file or pipe in one write; on a terminal every line is
// written at once. Lines left for later go out at the next flush or at exit.
// A closed or absent stream is no error. Any thread may call.
void print_line(std::string_view line, Flush flush = Flush::Now);

}  // namespace panelwright::progress
