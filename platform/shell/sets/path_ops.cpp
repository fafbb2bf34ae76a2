/*
 * Implements POSIX path text operations and the lookup of named base folders. `split` and
 * `normalized` underlie normalize, join and resolve; dirname, basename and extname work on views
 * with trailing slashes stripped. `base_directory` maps the page's folder names to XDG lookups in
 * platform/dirs, and `sources` adapts the Environment's callbacks for that resolver. Variables and
 * files are reached only through those callbacks.
 */
#include "platform/shell/sets/path_ops.hpp"

#include "platform/dirs/dirs.hpp"

#include <algorithm>

namespace panelwright::shell::sets::path {

namespace {

// Empty segments from repeated, leading or trailing "/" are dropped, so "/a//b/" gives {"a", "b"}.
// The `<=` lets the text after the last slash be taken; `start` then moves past the end, which
// ends the loop.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// `keep_trailing` decides whether a trailing "/" in the input survives; `absolute` is read before
// splitting, because splitting drops the leading slash.
std::string normalized(std::string_view path, bool keep_trailing) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  bool trailing = keep_trailing && path.back() == '/';
  std::vector<std::string_view> stack;
  for (auto part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." pops the last real part. At the root of an absolute path it is dropped. In a relative
      // path with nothing to pop, or only ".." below it, it is kept: "a/../../b" gives "../b", and
      // "/../x" gives "/x".
      if (!stack.empty() && stack.back() != "..")
        stack.pop_back();
      else if (!absolute)
        stack.push_back(part);
      continue;
    }
    stack.push_back(part);
  }
  std::string joined;
  for (auto part : stack) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (absolute) {
    std::string out = "/" + joined;
    // The root stays "/" and never becomes "//", even when a trailing slash is kept.
    if (trailing && !joined.empty()) out += '/';
    return out;
  }
  // A relative path that cancels out becomes "."; with a trailing slash, "a/../" gives "./".
  if (joined.empty()) joined = ".";
  if (trailing) joined += '/';
  return joined;
}

}  // namespace

std::string normalize(std::string_view path) { return normalized(path, true); }

// Empty parts are skipped. A later absolute part is only appended, not restarted from: {"a", "/b"}
// gives "a//b" and then "a/b". No parts gives "", which normalizes to ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string combined;
  bool absolute = false;
  // Scans from the right and prepends each part, stopping after the first absolute one: {"/x",
  // "y", "/z", "w"} gives "/z/w".
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    combined = combined.empty() ? *it : *it + "/" + combined;
    absolute = it->front() == '/';
  }
  // With no absolute part, `cwd` is put in front. The result has no trailing slash: {"a/"} on
  // "/home" gives "/home/a".
  if (!absolute) combined = std::string(cwd) + (combined.empty() ? "" : "/" + combined);
  return normalized(combined, false);
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  // Traces: "/a/b/" strips to "/a/b" and answers "/a". "a//b" takes "a/" and trims it to "a". "/"
  // has its slash at 0 and answers "/".
  path = strip_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  auto head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  path = strip_trailing_slashes(path);
  // The root has no last part, so it answers "".
  if (path == "/") return "";
  auto slash = path.rfind('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // `ext` is cut only when the name is longer than it: ("a.txt", ".txt") gives "a", but (".txt",
  // ".txt") stays ".txt".
  if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.remove_suffix(ext->size());
  return std::string(base);
}

std::string extname(std::string_view path) {
  auto base = basename(path);
  // "", "." and ".." have no extension.
  if (std::all_of(base.begin(), base.end(), [](char c) { return c == '.'; })) return "";
  auto dot = base.rfind('.');
  // A dot at position 0 marks a hidden name, so ".profile" gives "". A final dot counts: "a."
  // gives ".".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

const std::vector<std::string_view>& directory_names() {
  // Built once. The same order is used in the error text of `base_directory` for an unknown name.
  static const std::vector<std::string_view> names = {
      "Audio",  "Cache",   "Config",     "Data", "LocalData", "Document", "Download",     "Picture",
      "Public", "Video",   "Resource",   "Temp", "AppConfig", "AppData",  "AppLocalData", "AppCache",
      "AppLog", "Desktop", "Executable", "Font", "Home",      "Runtime",  "Template"};
  return names;
}

namespace {

// Only an absolute value counts. An unset or relative value gives nullopt, and an accepted one is
// normalized without a trailing slash.
std::optional<std::string> absolute_variable(const Environment& env, std::string_view name) {
  auto v = env.variable ? env.variable(name) : std::nullopt;
  if (v && is_absolute(*v)) return normalized(*v, false);
  return std::nullopt;
}

// The folder resolver's view of `env`: its variables, its home folder in place
// of the password database's, and its file reader.
dirs::Sources sources(const Environment& env) {
  // Called anew for each lookup; the returned callbacks copy `home` and `read_file` out of `env`.
  dirs::Sources s;
  s.variable = env.variable;
  s.account_home = [home = env.home]() -> std::optional<std::string> {
    // An empty home is reported as unknown rather than as "".
    if (home.empty()) return std::nullopt;
    return home;
  };
  // Without a reader in `env`, the resolver's own default `read_file` is left in place.
  if (env.read_file) {
    s.read_file = [read = env.read_file](const std::filesystem::path& file) { return read(file.string()); };
  }
  return s;
}

std::expected<std::string, std::string> xdg(const Environment& env, dirs::Base which) {
  // Errors from the resolver pass through unchanged; a found folder is normalized without a
  // trailing slash.
  auto dir = dirs::base(which, sources(env));
  if (!dir) return std::unexpected(dir.error());
  return normalized(dir->string(), false);
}

std::expected<std::string, std::string> special(const Environment& env, std::string_view name,
                                                std::string_view variable) {
  const auto s = sources(env);
  // The user-dirs entry is tried first. Only "Desktop" then falls back to "~/Desktop"; every other
  // name fails with a text naming the folder.
  if (auto dir = dirs::user_dir(variable, s)) return dir->string();
  if (name == "Desktop") {
    if (auto home = dirs::home(s)) return normalized((*home / "Desktop").string(), false);
  }
  return std::unexpected("the " + std::string(name) + " folder is not set on this desktop");
}

std::expected<std::string, std::string> under(std::expected<std::string, std::string> base, std::string_view tail) {
  // A failed base is passed on as it is, so `tail` is never added to an error.
  if (!base) return base;
  return join({*base, std::string(tail)});
}

}  // namespace

// Names match exactly and case-sensitively. "Data" and "LocalData" give the same folder, and so do
// "AppData" and "AppLocalData". With an empty identifier, the App* folders fall back to the base
// folder itself, because `join` skips the empty part.
std::expected<std::string, std::string> base_directory(std::string_view name, const Environment& env) {
  const auto& id = env.identifier;
  if (name == "Audio") return special(env, name, "XDG_MUSIC_DIR");
  if (name == "Desktop") return special(env, name, "XDG_DESKTOP_DIR");
  if (name == "Document") return special(env, name, "XDG_DOCUMENTS_DIR");
  if (name == "Download") return special(env, name, "XDG_DOWNLOAD_DIR");
  if (name == "Picture") return special(env, name, "XDG_PICTURES_DIR");
  if (name == "Public") return special(env, name, "XDG_PUBLICSHARE_DIR");
  if (name == "Template") return special(env, name, "XDG_TEMPLATES_DIR");
  if (name == "Video") return special(env, name, "XDG_VIDEOS_DIR");
  using dirs::Base;
  if (name == "Cache") return xdg(env, Base::Cache);
  if (name == "Config") return xdg(env, Base::Config);
  if (name == "Data" || name == "LocalData") return xdg(env, Base::Data);
  if (name == "Font") return under(xdg(env, Base::Data), "fonts");
  if (name == "Executable") return xdg(env, Base::Bin);
  if (name == "Home") {
    auto home = dirs::home(sources(env));
    if (!home) return std::unexpected("no home folder is known");
    return normalized(home->string(), false);
  }
  if (name == "Runtime") {
    if (auto v = absolute_variable(env, "XDG_RUNTIME_DIR")) return *v;
    return std::unexpected("the Runtime folder is not set on this desktop");
  }
  // Never fails: $TMPDIR when it is absolute, otherwise "/tmp".
  if (name == "Temp") return absolute_variable(env, "TMPDIR").value_or("/tmp");
  if (name == "Resource") {
    if (env.executable_dir.empty()) return std::unexpected("the program's folder is not known");
    return normalized(env.executable_dir, false);
  }
  if (name == "AppConfig") return under(xdg(env, Base::Config), id);
  if (name == "AppData" || name == "AppLocalData") return under(xdg(env, Base::Data), id);
  if (name == "AppCache") return under(xdg(env, Base::Cache), id);
  // The log folder sits under the data folder: data "/home/u/.local/share" with id "app" gives
  // "/home/u/.local/share/app/logs".
  if (name == "AppLog") return under(xdg(env, Base::Data), id + "/logs");
  std::string known;
  // Lists every accepted name, comma-separated, in the order of `directory_names`.
  for (auto n : directory_names()) known += (known.empty() ? "" : ", ") + std::string(n);
  return std::unexpected("unknown base directory " + std::string(name) + " (expected one of " + known + ")");
}

}  // namespace panelwright::shell::sets::path
