/*
 * Builds the eight built-in sets around one Shared state made from `app`, so they all use the same
 * resource table; they are returned in the order listed.
 */
#include "platform/shell/sets/sets.hpp"

#include "platform/shell/sets/factories.hpp"

namespace panelwright::shell::sets {

std::vector<std::shared_ptr<ipc::Plugin>> builtin_sets(App& app) {
  auto shared = std::make_shared<Shared>(app);
  return {make_app_set(shared),       make_window_set(shared), make_webview_set(shared), make_path_set(shared),
          make_resources_set(shared), make_image_set(shared),  make_menu_set(shared),    make_tray_set(shared)};
}

}  // namespace panelwright::shell::sets
