#pragma once
// The application context: everything the web-view shell starts with, built
// once at start-up from compiled-in data and read-only afterwards.

#include "platform/shell/config.hpp"

#include <cstdint>
#include <expected>
#include <source_location>
#include <span>
#include <string>

namespace panelwright::config {

using AppContext = shell::Context;

// Why building the context failed: the message of the value that did not
// parse and where in the source that happened.
struct ContextError {
  std::string message;
  std::source_location where;
};

// Builds the configuration, the (empty) page files, the package details, the
// permission gate, the default window icon and the page scripts, in that
// order. Fails only when a compiled-in value does not parse. Reads nothing from
// disk; may run on any thread.
std::expected<AppContext, ContextError> build_context();

// The main window's definition.
shell::WindowDefinition main_window_definition();

// The default window icon: 16 × 16 RGBA pixels (1,024 bytes), constant data.
std::span<const std::uint8_t> default_icon_rgba();

// The package details' parts as compiled in.
inline constexpr std::string_view kIdentifier = "com.panelwright.app";
inline constexpr std::string_view kProductName = "panelwright";
inline constexpr std::string_view kVersion = "0.3.1";
inline constexpr std::string_view kPackageName = "PanelWright";

}  // namespace panelwright::config
