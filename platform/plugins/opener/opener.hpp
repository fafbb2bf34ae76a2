#pragma once
// Opening URLs, files and folders with the desktop's handlers (GIO), and showing
// an item in the file manager (org.freedesktop.FileManager1 on the session bus).
//
// A named program is started directly, with the URL or path as its one
// argument; no shell ever sees either text.
//
// Threads: any thread; each call may block briefly (process start, one D-Bus
// round trip of at most a few seconds), so run it as blocking work.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::opener {

// Whether `target` may be opened, with `with` the program the call named.
using ScopeCheck = std::function<bool(std::string_view target, const std::optional<std::string>& with)>;

// What the page may open. An empty check admits nothing.
struct Scope {
  ScopeCheck url;
  ScopeCheck path;
};

// The refusal texts: "Not allowed to open url URL" / "... path PATH", followed
// by " with PROGRAM" when the call named one.
std::string url_refusal(std::string_view url, const std::optional<std::string>& with);
std::string path_refusal(std::string_view path, const std::optional<std::string>& with);

// Opens `url` with the handler for its scheme, or with `with`. Failure gives the
// handler's or the system's message.
std::expected<void, std::string> open_url(const std::string& url, const std::optional<std::string>& with);
// Opens the file or folder at `path` with its default application, or with `with`.
std::expected<void, std::string> open_path(const std::string& path, const std::optional<std::string>& with);
// Shows `path` selected in the file manager; when no file manager answers on the
// session bus, opens the folder that contains it. A path that does not exist fails.
std::expected<void, std::string> reveal_item_in_dir(const std::string& path);

// The page script that opens external links with the system's handler: a
// primary click (default not prevented, no Meta or Alt) on the first anchor of
// the click's path whose target is "_blank" or with Ctrl or Shift held, to
// another origin with the scheme http, https, mailto or tel.
std::string_view link_click_script();

}  // namespace panelwright::opener
