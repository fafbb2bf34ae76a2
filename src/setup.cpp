/*
 * Carries out the shell's set-up hook: on_setup titles the main window, hands it a script that
 * replaces its page with the designer address, then brings up the local database on the runtime
 * and stores its pool in the app state. Every failure except a refused script goes through
 * fail_startup, which writes one line to standard error and ends the process with status 101
 * without unwinding.
 */
#include "src/setup.hpp"

#include "src/config/app_context.hpp"
#include "src/config/designer_url.hpp"
#include "src/db/db.hpp"

#include <unistd.h>
#include <cstdio>

namespace panelwright {

namespace {

// Brings the local store up on the runtime while this (main) thread waits,
// and stores the pool in the application state. Every failure ends start-up.
void prepare_database(shell::App& app) {
  auto pool = runtime::block_on(db::init_database(app.context().config.identifier));
  if (!pool) {
    const auto& error = pool.error();
    // Only a migration failure is reworded; the message of any other step is reported as it
    // stands.
    if (error.step != db::InitError::Step::Migrations) fail_startup(error.message);
    // The migration runner's text, quoted, after the fixed report.
    constexpr std::string_view report = "Failed to setup database: ";
    std::string_view cause = error.message;
    // The runner's message may already begin with the report text, so it is stripped before
    // quoting to keep the line from repeating it: "Failed to setup database: x" ends up as the
    // report followed by "\"x\"".
    if (cause.starts_with(report)) cause.remove_prefix(report.size());
    fail_startup(std::string(report) + debug_quoted(cause));
  }
  db::manage_database(*app.state(), std::move(*pool));
}

}  // namespace

std::string window_title() { return std::string(config::kPackageName) + " v" + std::string(config::kVersion); }

std::string navigation_script(std::string_view url) { return "window.location.replace('" + std::string(url) + "');"; }

std::string debug_quoted(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

void fail_startup(std::string_view report) {
  std::fflush(stdout);
  std::string line(report);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, so standard output is flushed by hand
  // first.
  _exit(101);
}

std::expected<void, std::string> on_setup(shell::App& app) {
  shell::Window* window = app.window("main");
  if (!window) fail_startup("the main window \"main\" with its web view is missing");
  if (auto titled = window->set_title(window_title()); !titled)
    fail_startup("failed to set the title of the main window: " + titled.error());
  // Only hands the script over; the page navigates on its own.
  if (auto handed = window->eval(navigation_script(config::designer_url())); !handed)
    return std::unexpected(handed.error());
  prepare_database(app);
  return {};
}

}  // namespace panelwright
