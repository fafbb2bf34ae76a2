#pragma once
// The program's entry: `run` assembles and starts the application.

namespace panelwright {

// Builds and runs the application. Returns the process's exit status.
int run();

}  // namespace panelwright
