// The window and webview sets: what the page may read about its windows, and
// the two toggles (maximize, developer tools). Sizes and positions are in
// physical pixels: GTK's logical pixels times the window's scale factor.

#include "platform/shell/sets/factories.hpp"
#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

namespace panelwright::shell::sets {

namespace {

// At least 1, so a scale of zero or less never zeroes sizes.
int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // An unrealized window has no GdkWindow. It gets an empty state, so every state flag reads
  // false.
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// A bare JSON boolean, as the page receives it.
std::string boolean(bool b) { return b ? "true" : "false"; }

// A null monitor gives JSON null. Geometry and work area are GTK logical pixels multiplied by the
// monitor's own scale: x 1920 at scale 2 gives 3840. The model name is null when GDK has none.
json::Value monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle g, work;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  json::Value name = model ? json::Value(model) : json::Value(nullptr);
  // Values are widened to int64 before multiplying, so the product cannot overflow int.
  return json::Value{
      {"name", name},
      {"position", position_json(std::int64_t{g.x} * scale, std::int64_t{g.y} * scale)},
      {"size", size_json(std::int64_t{g.width} * scale, std::int64_t{g.height} * scale)},
      {"scaleFactor", scale},
      {"workArea",
       {{"position", position_json(std::int64_t{work.x} * scale, std::int64_t{work.y} * scale)},
        {"size", size_json(std::int64_t{work.width} * scale, std::int64_t{work.height} * scale)}}},
  };
}

GdkDisplay* display_of(GtkWindow* w) { return gtk_widget_get_display(GTK_WIDGET(w)); }

using WindowFn = std::function<Result(const Args&, Window&, GtkWindow*)>;

// Resolves the target window from the arguments and returns its error unchanged. It then calls
// `fn` with the Window and its GtkWindow.
TableSet::Command on_window(App* app, WindowFn fn) {
  return [app, fn = std::move(fn)](const Args& a) -> Result {
    auto w = a.window(*app);
    if (!w) return std::unexpected(w.error());
    return fn(a, **w, (*w)->gtk_window());
  };
}

// Turns a predicate on the window into a "true"/"false" answer.
TableSet::Command state_flag(App* app, std::function<bool(Window&, GtkWindow*)> fn) {
  return on_window(app,
                   [fn = std::move(fn)](const Args&, Window& w, GtkWindow* g) -> Result { return boolean(fn(w, g)); });
}

}  // namespace

// Window sizes and positions use the window's scale factor, while monitor values use each
// monitor's own scale.
std::shared_ptr<ipc::Plugin> make_window_set(std::shared_ptr<Shared> shared) {
  App* app = &shared->app;
  std::vector<std::pair<std::string, TableSet::Command>> commands = {
      {"get_all_windows", [app](const Args&) -> Result { return json_text(json::Value(app->window_labels())); }},
      {"title", on_window(app, [](const Args&, Window& w, GtkWindow*) -> Result { return json::quoted(w.title()); })},
      {"scale_factor",
       on_window(app,
                 [](const Args&, Window&, GtkWindow* g) -> Result { return json_text(json::Value(scale_of(g))); })},
      {"theme", on_window(app,
                          [](const Args&, Window& w, GtkWindow*) -> Result {
                            // GTK's prefer-dark setting is the default. A theme set in the
                            // window's definition overrides it.
                            gboolean dark = FALSE;
                            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                                         nullptr);
                            if (w.definition().theme) dark = *w.definition().theme == Theme::Dark;
                            return json::quoted(dark ? "dark" : "light");
                          })},
      {"inner_size", on_window(app,
                               [](const Args&, Window&, GtkWindow* g) -> Result {
                                 // Client size: 800×600 logical at scale 2 gives 1600×1200.
                                 int s = scale_of(g), wd = 0, ht = 0;
                                 gtk_window_get_size(g, &wd, &ht);
                                 return json_text(size_json(std::int64_t{wd} * s, std::int64_t{ht} * s));
                               })},
      {"outer_size", on_window(app,
                               [](const Args&, Window&, GtkWindow* g) -> Result {
                                 int s = scale_of(g);
                                 GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
                                 GdkRectangle r{0, 0, 0, 0};
                                 // When realized, the frame extents include the decorations;
                                 // otherwise the client size stands in.
                                 if (gdk)
                                   gdk_window_get_frame_extents(gdk, &r);
                                 else
                                   gtk_window_get_size(g, &r.width, &r.height);
                                 return json_text(size_json(std::int64_t{r.width} * s, std::int64_t{r.height} * s));
                               })},
      {"inner_position", on_window(app,
                                   [](const Args&, Window&, GtkWindow* g) -> Result {
                                     int s = scale_of(g), x = 0, y = 0;
                                     // Screen origin of the client area; (0, 0) while the window
                                     // is unrealized.
                                     if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g)))
                                       gdk_window_get_origin(gdk, &x, &y);
                                     return json_text(position_json(std::int64_t{x} * s, std::int64_t{y} * s));
                                   })},
      {"outer_position", on_window(app,
                                   [](const Args&, Window&, GtkWindow* g) -> Result {
                                     int s = scale_of(g);
                                     GdkRectangle r{0, 0, 0, 0};
                                     // Origin of the frame, decorations included; (0, 0) while the
                                     // window is unrealized.
                                     if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g)))
                                       gdk_window_get_frame_extents(gdk, &r);
                                     return json_text(position_json(std::int64_t{r.x} * s, std::int64_t{r.y} * s));
                                   })},
      {"is_fullscreen",
       state_flag(app, [](Window&, GtkWindow* g) { return (state_of(g) & GDK_WINDOW_STATE_FULLSCREEN) != 0; })},
      {"is_maximized", state_flag(app, [](Window&, GtkWindow* g) { return gtk_window_is_maximized(g) != FALSE; })},
      {"is_minimized",
       state_flag(app, [](Window&, GtkWindow* g) { return (state_of(g) & GDK_WINDOW_STATE_ICONIFIED) != 0; })},
      {"is_focused", state_flag(app, [](Window&, GtkWindow* g) { return gtk_window_is_active(g) != FALSE; })},
      {"is_decorated", state_flag(app, [](Window&, GtkWindow* g) { return gtk_window_get_decorated(g) != FALSE; })},
      {"is_resizable", state_flag(app, [](Window&, GtkWindow* g) { return gtk_window_get_resizable(g) != FALSE; })},
      {"is_maximizable",
       state_flag(app,
                  [](Window& w, GtkWindow* g) { return w.definition().maximizable && gtk_window_get_resizable(g); })},
      {"is_minimizable", state_flag(app, [](Window& w, GtkWindow*) { return w.definition().minimizable; })},
      {"is_closable", state_flag(app, [](Window&, GtkWindow* g) { return gtk_window_get_deletable(g) != FALSE; })},
      {"is_visible",
       state_flag(app, [](Window&, GtkWindow* g) { return gtk_widget_get_visible(GTK_WIDGET(g)) != FALSE; })},
      {"is_enabled",
       state_flag(app, [](Window&, GtkWindow* g) { return gtk_widget_get_sensitive(GTK_WIDGET(g)) != FALSE; })},
      {"is_always_on_top", state_flag(app,
                                      [](Window& w, GtkWindow* g) {
                                        // True when GDK reports the window above others or the
                                        // definition asks for it, so the definition alone answers
                                        // true even before realization.
                                        return (state_of(g) & GDK_WINDOW_STATE_ABOVE) != 0 ||
                                               w.definition().always_on_top;
                                      })},
      {"internal_toggle_maximize", on_window(app,
                                             [](const Args&, Window& w, GtkWindow* g) -> Result {
                                               // A window that may not be maximized stays as it is, as its title bar's
                                               // button would.
                                               if (!w.definition().maximizable || !gtk_window_get_resizable(g))
                                                 return std::string("null");
                                               // Toggles from the current state, so two calls
                                               // restore the original.
                                               if (gtk_window_is_maximized(g))
                                                 gtk_window_unmaximize(g);
                                               else
                                                 gtk_window_maximize(g);
                                               return std::string("null");
                                             })},
      {"current_monitor", on_window(app,
                                    [](const Args&, Window&, GtkWindow* g) -> Result {
                                      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
                                      // An unrealized window has no monitor and answers null.
                                      if (!gdk) return std::string("null");
                                      return json_text(
                                          monitor_json(gdk_display_get_monitor_at_window(display_of(g), gdk)));
                                    })},
      {"primary_monitor", on_window(app,
                                    [](const Args&, Window&, GtkWindow* g) -> Result {
                                      // The display may have no primary monitor, and
                                      // `monitor_json` then answers null.
                                      return json_text(monitor_json(gdk_display_get_primary_monitor(display_of(g))));
                                    })},
      {"available_monitors", on_window(app,
                                       [](const Args&, Window&, GtkWindow* g) -> Result {
                                         GdkDisplay* d = display_of(g);
                                         json::Value list = json::Value::array();
                                         // Monitors are listed in the display's own order.
                                         int n = gdk_display_get_n_monitors(d);
                                         for (int i = 0; i < n; ++i)
                                           list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
                                         return json_text(list);
                                       })},
      {"monitor_from_point", on_window(app,
                                       [](const Args& a, Window&, GtkWindow* g) -> Result {
                                         // The point is in physical pixels and is divided by each
                                         // monitor's scale before it is tested against that
                                         // monitor's logical bounds, with the right and bottom
                                         // edges excluded. The first monitor that matches wins;
                                         // with none, the answer is null.
                                         auto x = a.number("x");
                                         if (!x) return std::unexpected(x.error());
                                         auto y = a.number("y");
                                         if (!y) return std::unexpected(y.error());
                                         GdkDisplay* d = display_of(g);
                                         int n = gdk_display_get_n_monitors(d);
                                         for (int i = 0; i < n; ++i) {
                                           GdkMonitor* m = gdk_display_get_monitor(d, i);
                                           int s = std::max(1, gdk_monitor_get_scale_factor(m));
                                           GdkRectangle r;
                                           gdk_monitor_get_geometry(m, &r);
                                           // Floating division: a monitor at x 0 and width 1920
                                           // with scale 2 holds the point x 3000, since 1500 is
                                           // under 1920.
                                           double px = *x / s, py = *y / s;
                                           if (px >= r.x && py >= r.y && px < r.x + r.width && py < r.y + r.height)
                                             return json_text(monitor_json(m));
                                         }
                                         return std::string("null");
                                       })},
      {"cursor_position", on_window(app,
                                    [](const Args&, Window&, GtkWindow* g) -> Result {
                                      // Uses the default seat's pointer and fails when there is
                                      // none. The position is multiplied by this window's scale,
                                      // not by the scale of the monitor under the cursor.
                                      GdkSeat* seat = gdk_display_get_default_seat(display_of(g));
                                      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                                      if (!pointer) return std::unexpected(not_on_this_desktop("a pointer device"));
                                      int x = 0, y = 0, s = scale_of(g);
                                      gdk_device_get_position(pointer, nullptr, &x, &y);
                                      return json_text(position_json(std::int64_t{x} * s, std::int64_t{y} * s));
                                    })},
  };
  return std::make_shared<TableSet>("window", std::move(commands));
}

// Wraps a command so that it runs only with the window and its web view. It fails when the view is
// gone, which means the window is being destroyed.
std::shared_ptr<ipc::Plugin> make_webview_set(std::shared_ptr<Shared> shared) {
  App* app = &shared->app;
  auto with_view = [app](std::function<Result(Window&, WebKitWebView*)> fn) -> TableSet::Command {
    return [app, fn = std::move(fn)](const Args& a) -> Result {
      auto w = a.window(*app);
      if (!w) return std::unexpected(w.error());
      WebKitWebView* view = (*w)->web_view();
      if (!view) return std::unexpected("the web view " + json::quoted((*w)->label()) + " is being destroyed");
      return fn(**w, view);
    };
  };
  std::vector<std::pair<std::string, TableSet::Command>> commands = {
      {"get_all_webviews",
       [app](const Args&) -> Result {
         json::Value list = json::Value::array();
         // Each window has exactly one web view, so the same label names both.
         for (const auto& label : app->window_labels()) list.push_back({{"label", label}, {"windowLabel", label}});
         return json_text(list);
       }},
      {"webview_position", with_view([](Window& w, WebKitWebView* view) -> Result {
         int x = 0, y = 0;
         GtkWidget* top = GTK_WIDGET(w.gtk_window());
         // The view's top-left corner within the window's own coordinates.
         gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &x, &y);
         int s = scale_of(w.gtk_window());
         return json_text(position_json(std::int64_t{x} * s, std::int64_t{y} * s));
       })},
      {"webview_size", with_view([](Window& w, WebKitWebView* view) -> Result {
         int s = scale_of(w.gtk_window());
         // The allocated size is in logical pixels and is multiplied by the window's scale.
         int wd = gtk_widget_get_allocated_width(GTK_WIDGET(view));
         int ht = gtk_widget_get_allocated_height(GTK_WIDGET(view));
         return json_text(size_json(std::int64_t{wd} * s, std::int64_t{ht} * s));
       })},
      {"internal_toggle_devtools", with_view([](Window& w, WebKitWebView* view) -> Result {
         // Fails when developer extras are off. Otherwise it closes an open inspector, and opens
         // the inspector when it is closed.
         WebKitSettings* settings = webkit_web_view_get_settings(view);
         if (!webkit_settings_get_enable_developer_extras(settings))
           return std::unexpected("the developer tools are not enabled for the web view " + json::quoted(w.label()));
         WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
         if (webkit_web_inspector_get_web_view(inspector))
           webkit_web_inspector_close(inspector);
         else
           webkit_web_inspector_show(inspector);
         return std::string("null");
       })},
  };
  return std::make_shared<TableSet>("webview", std::move(commands));
}

}  // namespace panelwright::shell::sets
