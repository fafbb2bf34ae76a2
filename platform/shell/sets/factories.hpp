#pragma once
// The factory of each built-in set; builtin_sets() puts them together.

#include "platform/shell/sets/common.hpp"

#include <memory>

namespace panelwright::shell::sets {

class MenuHub;

// What several sets share: the application, the table of resources and the
// menus shown in windows, popups and the status area.
struct Shared {
  explicit Shared(App& a);
  ~Shared();
  App& app;
  Resources resources;
  std::unique_ptr<MenuHub> menus;
};

std::shared_ptr<ipc::Plugin> make_app_set(std::shared_ptr<Shared> shared);
std::shared_ptr<ipc::Plugin> make_window_set(std::shared_ptr<Shared> shared);
std::shared_ptr<ipc::Plugin> make_webview_set(std::shared_ptr<Shared> shared);
std::shared_ptr<ipc::Plugin> make_path_set(std::shared_ptr<Shared> shared);
std::shared_ptr<ipc::Plugin> make_resources_set(std::shared_ptr<Shared> shared);
std::shared_ptr<ipc::Plugin> make_image_set(std::shared_ptr<Shared> shared);
std::shared_ptr<ipc::Plugin> make_menu_set(std::shared_ptr<Shared> shared);
std::shared_ptr<ipc::Plugin> make_tray_set(std::shared_ptr<Shared> shared);

}  // namespace panelwright::shell::sets
