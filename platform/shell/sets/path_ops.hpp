#pragma once
// Path text operations for the page (POSIX paths, "/" separated), and the
// base folders the page may ask for. Pure string work: nothing here touches
// the file system, GTK or the process's environment directly.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::shell::sets::path {

// Collapses repeated "/", resolves "." and ".." and keeps one trailing "/";
// "" gives ".". ".." above the root stays at the root; leading ".." of a
// relative path are kept.
std::string normalize(std::string_view path);
// The parts joined by "/" and normalized; empty parts are skipped; no part
// gives ".".
std::string join(const std::vector<std::string>& parts);
// From right to left until a part is absolute, on top of `cwd`; normalized,
// without a trailing "/" (except the root).
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
// The folder part: "/a/b/" → "/a", "a" → ".", "/" → "/".
std::string dirname(std::string_view path);
// The last part's extension from its last "." ("a.tar.gz" → ".gz"); "" when
// the last part has none or starts with its only "." (".profile").
std::string extname(std::string_view path);
// The last part, without trailing "/"; `ext` is cut off its end when it
// matches and is not the whole part.
std::string basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
bool is_absolute(std::string_view path);

// What the base folders are found from.
struct Environment {
  // An environment variable, or nothing when unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  // The contents of $XDG_CONFIG_HOME/user-dirs.dirs, or nothing.
  std::function<std::optional<std::string>(const std::string&)> read_file;
  std::string home;            // the home folder when $HOME gives none ("" when unknown)
  std::string executable_dir;  // the folder of the running program
  std::string identifier;      // the application identifier
};

// The names the page uses for base folders, in the order documented.
const std::vector<std::string_view>& directory_names();

// The folder named `name` ("AppData", "Download", ...), found by the user
// folder resolver (platform/dirs) from `env`. Fails with a clear
// text for an unknown name, or when the desktop has no such folder set.
std::expected<std::string, std::string> base_directory(std::string_view name, const Environment& env);

}  // namespace panelwright::shell::sets::path
