#pragma once
// A failed memory allocation ends the process at once: "memory allocation of
// N bytes failed" on standard error, then abort, without unwinding. The
// replacement allocation functions live in oom.cpp; calling this keeps them in
// the link.

namespace panelwright {

void install_oom_report();

}  // namespace panelwright
