#pragma once
// The set-up hook: titles the main window, sends its page to the designer
// address and prepares the local store before any page call is delivered.

#include "platform/shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace panelwright {

// Called once by the shell on the main thread. Returns the shell's error when
// the navigation script cannot be handed over. Every other failure (no main
// window, a refused title, the database) reports on standard error and ends
// the process with status 101; it does not return then.
std::expected<void, std::string> on_setup(shell::App& app);

// "PanelWright v0.3.1".
std::string window_title();
// "window.location.replace('URL');"
std::string navigation_script(std::string_view url);
// `text` in double quotes, with '"' and '\' escaped and line breaks, tabs and
// other control characters written as escapes.
std::string debug_quoted(std::string_view text);

// Writes `report` and a line end to standard error and ends the process with
// status 101 at once.
[[noreturn]] void fail_startup(std::string_view report);

}  // namespace panelwright
