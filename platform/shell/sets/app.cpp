// The app set: the application's identity, the shell's version, showing and
// hiding every window, the default window icon and the theme.

#include "platform/shell/sets/factories.hpp"
#include "platform/shell/sets/image.hpp"
#include "platform/shell/sets/sets.hpp"
#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>

namespace panelwright::shell::sets {

// Builds the "app" command set over the shared App. Each command reads the context or acts on the
// windows that currently exist. The commands for data stores and the dock always fail with
// not_on_this_desktop.
std::shared_ptr<ipc::Plugin> make_app_set(std::shared_ptr<Shared> shared) {
  App* app = &shared->app;
  // Labels whose window is gone, or which have no GTK window yet, are skipped, so show and hide
  // touch only windows that exist.
  auto each_window = [app](void (*fn)(GtkWidget*)) {
    for (const auto& label : app->window_labels())
      if (auto* w = app->window(label); w && w->gtk_window()) fn(GTK_WIDGET(w->gtk_window()));
  };
  std::vector<std::pair<std::string, TableSet::Command>> commands = {
      {"identifier", [app](const Args&) -> Result { return json::quoted(app->context().config.identifier); }},
      {"name", [app](const Args&) -> Result { return json::quoted(app->context().package.name); }},
      {"version", [app](const Args&) -> Result { return json::quoted(app->context().package.version.text()); }},
      {"platform_version", [](const Args&) -> Result { return json::quoted(kPlatformVersion); }},
      {"app_show",
       [each_window](const Args&) -> Result {
         each_window(&gtk_widget_show);
         return std::string("null");
       }},
      {"app_hide",
       [each_window](const Args&) -> Result {
         each_window(&gtk_widget_hide);
         return std::string("null");
       }},
      {"default_window_icon",
       [shared, app](const Args&) -> Result {
         // The icon is copied into a new ImageResource held in the shared resources. The page
         // receives its numeric id, or null when no default icon is configured.
         const auto& icon = app->context().default_window_icon;
         if (!icon) return std::string("null");
         auto image = std::make_shared<ImageResource>();
         image->width = icon->width;
         image->height = icon->height;
         image->rgba.assign(icon->rgba.begin(), icon->rgba.end());
         return std::to_string(shared->resources.add(std::move(image)));
       }},
      {"set_app_theme",
       [](const Args& a) -> Result {
         // A theme that is absent or null is allowed and selects the light preference. Any string
         // other than "dark" or "light" is rejected before anything changes.
         auto theme = a.optional_string("theme");
         if (!theme) return std::unexpected(theme.error());
         if (*theme && **theme != "dark" && **theme != "light")
           return std::unexpected(a.error("theme", "expected \"dark\", \"light\" or null"));
         // This is the process-wide GTK setting, so the preference applies to every window at
         // once, not just to the caller's.
         g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                      *theme && **theme == "dark" ? TRUE : FALSE, nullptr);
         return std::string("null");
       }},
      {"fetch_data_store_identifiers",
       [](const Args&) -> Result { return std::unexpected(not_on_this_desktop("separate data stores")); }},
      {"remove_data_store",
       [](const Args&) -> Result { return std::unexpected(not_on_this_desktop("separate data stores")); }},
      {"set_dock_visibility", [](const Args&) -> Result { return std::unexpected(not_on_this_desktop("a dock")); }},
  };
  // TableSet looks commands up by the names in the table above.
  return std::make_shared<TableSet>("app", std::move(commands));
}

}  // namespace panelwright::shell::sets
