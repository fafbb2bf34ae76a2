#pragma once
// The program's entry: `run` assembles and starts the application.

namespace panelwright {

// Registers the plugins, the set-up hook and the invoke handler, builds the
// application context on its own thread, and runs the application. A normal
// run ends the process itself (status 0) when the main window has closed; run
// returns only when start-up fails, with status 101, after a report on
// standard error.
int run();

}  // namespace panelwright
