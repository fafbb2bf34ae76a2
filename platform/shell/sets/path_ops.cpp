#include "platform/shell/sets/path_ops.hpp"

#include <algorithm>

namespace panelwright::shell::sets::path {

namespace {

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

std::string normalized(std::string_view path, bool keep_trailing) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  bool trailing = keep_trailing && path.back() == '/';
  std::vector<std::string_view> stack;
  for (auto part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!stack.empty() && stack.back() != "..") stack.pop_back();
      else if (!absolute) stack.push_back(part);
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
    if (trailing && !joined.empty()) out += '/';
    return out;
  }
  if (joined.empty()) joined = ".";
  if (trailing) joined += '/';
  return joined;
}

}  // namespace

std::string normalize(std::string_view path) { return normalized(path, true); }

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
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    combined = combined.empty() ? *it : *it + "/" + combined;
    absolute = it->front() == '/';
  }
  if (!absolute) combined = std::string(cwd) + (combined.empty() ? "" : "/" + combined);
  return normalized(combined, false);
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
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
  if (path == "/") return "";
  auto slash = path.rfind('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.remove_suffix(ext->size());
  return std::string(base);
}

std::string extname(std::string_view path) {
  auto base = basename(path);
  if (std::all_of(base.begin(), base.end(), [](char c) { return c == '.'; })) return "";
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

const std::vector<std::string_view>& directory_names() {
  static const std::vector<std::string_view> names = {
      "Audio",    "Cache",      "Config",  "Data",    "LocalData", "Document",  "Download",     "Picture",
      "Public",   "Video",      "Resource", "Temp",   "AppConfig", "AppData",   "AppLocalData", "AppCache",
      "AppLog",   "Desktop",    "Executable", "Font", "Home",      "Runtime",   "Template"};
  return names;
}

std::optional<std::string> user_dir(std::string_view contents, std::string_view variable, std::string_view home) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < contents.size()) {
    auto end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    auto line = contents.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(variable) || line.substr(variable.size()).rfind("=\"", 0) != 0) continue;
    auto value = line.substr(variable.size() + 2);
    auto close = value.find('"');
    if (close == std::string_view::npos) continue;
    value = value.substr(0, close);
    if (value.starts_with("$HOME")) {
      auto rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      if (home.empty()) continue;
      found = normalized(std::string(home) + std::string(rest), false);
    } else if (value.starts_with("/")) {
      found = normalized(value, false);
    }
  }
  return found;
}

namespace {

std::optional<std::string> absolute_variable(const Environment& env, std::string_view name) {
  auto v = env.variable ? env.variable(name) : std::nullopt;
  if (v && is_absolute(*v)) return normalized(*v, false);
  return std::nullopt;
}

std::expected<std::string, std::string> xdg(const Environment& env, std::string_view variable,
                                            std::string_view fallback) {
  if (auto v = absolute_variable(env, variable)) return *v;
  if (env.home.empty()) return std::unexpected("no home folder is known");
  return normalized(env.home + "/" + std::string(fallback), false);
}

std::expected<std::string, std::string> special(const Environment& env, std::string_view name,
                                                std::string_view variable) {
  auto config = xdg(env, "XDG_CONFIG_HOME", ".config");
  std::optional<std::string> contents;
  if (config && env.read_file) contents = env.read_file(*config + "/user-dirs.dirs");
  if (contents) {
    if (auto dir = user_dir(*contents, variable, env.home)) return *dir;
  }
  if (name == "Desktop" && !env.home.empty()) return normalized(env.home + "/Desktop", false);
  return std::unexpected("the " + std::string(name) + " folder is not set on this desktop");
}

std::expected<std::string, std::string> under(std::expected<std::string, std::string> base, std::string_view tail) {
  if (!base) return base;
  return join({*base, std::string(tail)});
}

}  // namespace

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
  if (name == "Cache") return xdg(env, "XDG_CACHE_HOME", ".cache");
  if (name == "Config") return xdg(env, "XDG_CONFIG_HOME", ".config");
  if (name == "Data" || name == "LocalData") return xdg(env, "XDG_DATA_HOME", ".local/share");
  if (name == "Font") return under(xdg(env, "XDG_DATA_HOME", ".local/share"), "fonts");
  if (name == "Executable") return xdg(env, "XDG_BIN_HOME", ".local/bin");
  if (name == "Home") {
    if (env.home.empty()) return std::unexpected("no home folder is known");
    return normalized(env.home, false);
  }
  if (name == "Runtime") {
    if (auto v = absolute_variable(env, "XDG_RUNTIME_DIR")) return *v;
    return std::unexpected("the Runtime folder is not set on this desktop");
  }
  if (name == "Temp") return absolute_variable(env, "TMPDIR").value_or("/tmp");
  if (name == "Resource") {
    if (env.executable_dir.empty()) return std::unexpected("the program's folder is not known");
    return normalized(env.executable_dir, false);
  }
  if (name == "AppConfig") return under(xdg(env, "XDG_CONFIG_HOME", ".config"), id);
  if (name == "AppData" || name == "AppLocalData") return under(xdg(env, "XDG_DATA_HOME", ".local/share"), id);
  if (name == "AppCache") return under(xdg(env, "XDG_CACHE_HOME", ".cache"), id);
  if (name == "AppLog") return under(xdg(env, "XDG_DATA_HOME", ".local/share"), id + "/logs");
  std::string known;
  for (auto n : directory_names()) known += (known.empty() ? "" : ", ") + std::string(n);
  return std::unexpected("unknown base directory " + std::string(name) + " (expected one of " + known + ")");
}

}  // namespace panelwright::shell::sets::path
