#pragma once
// The built-in command sets the page reaches as "plugin:SET|COMMAND": app
// (the platform version and the app commands beyond identifier, name and
// version), window, webview, path, resources, image, menu and tray.
//
// Every command answers exactly once: a value, or an error text that names the
// argument or the desktop feature that is missing. Everything here runs on the
// GTK main thread.

#include "platform/ipc/ipc.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace panelwright::shell {
class App;
}

namespace panelwright::shell::sets {

// The version of this shell layer, answered by the app set's platform_version.
inline constexpr std::string_view kPlatformVersion = "1.0.0";

// The built-in sets of `app`, which must outlive them. They share one table of
// resources (images, menus and menu items, tray icons).
std::vector<std::shared_ptr<ipc::Plugin>> builtin_sets(App& app);

}  // namespace panelwright::shell::sets
