/*
 * Works out the user's folders from a Sources bundle. A variable counts only when it holds an
 * absolute path, and it is normalised through clean; otherwise the home folder plus a fixed
 * relative path is used. The home folder is $HOME, else the password database's entry. base is
 * shared by app_dir and user_dir, and user_dir reads user-dirs.dirs in the configuration base and
 * parses it with user_dir_entry against the same home. create_private_folder makes each missing
 * part of a path and then hands the last folder to make_folder_private.
 */
#include "platform/dirs/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace panelwright::dirs {
namespace {

// Lexically normal, without a trailing "/" (except the root).
std::filesystem::path clean(std::string_view text) {
  // lexically_normal keeps a trailing separator, so "/a/b/" stays "/a/b/"; the loop then trims it
  // to "/a/b", while "/" alone is kept because its size is 1.
  auto p = std::filesystem::path(text).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::filesystem::path> absolute(const std::optional<std::string>& value) {
  // An empty or relative value such as "~/x" counts as unset, so the caller falls through to its
  // next source.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return clean(*value);
}

std::optional<std::filesystem::path> variable(const Sources& sources, std::string_view name) {
  if (!sources.variable) return std::nullopt;
  return absolute(sources.variable(name));
}

struct BaseRule {
  std::string_view variable;
  std::string_view under_home;
};

BaseRule rule(Base which) {
  switch (which) {
    case Base::Data:
      return {"XDG_DATA_HOME", ".local/share"};
    case Base::Config:
      return {"XDG_CONFIG_HOME", ".config"};
    case Base::Cache:
      return {"XDG_CACHE_HOME", ".cache"};
    case Base::Bin:
      return {"XDG_BIN_HOME", ".local/bin"};
  }
  // Reached only by a value outside the four enumerators, for example one made by a cast; it gets
  // the data folder's rule.
  return {"XDG_DATA_HOME", ".local/share"};
}

std::optional<std::string> password_database_home() {
  // sysconf gives -1 when the system names no size, and then 16384 bytes are used.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // On ERANGE the buffer doubles, 16384, 32768 and so on, while it is under 1 MiB; any other
  // failure leaves `found` null and gives nothing.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

Sources process_sources() {
  Sources s;
  s.variable = [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a std::string because a string_view need not end in a null byte,
    // which getenv needs.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.account_home = &password_database_home;
  s.read_file = [](const std::filesystem::path& file) -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return s;
}

std::optional<std::filesystem::path> home(const Sources& sources) {
  if (auto h = variable(sources, "HOME")) return h;
  // The password database is consulted only when HOME is unset or not absolute, and its answer
  // must also be absolute.
  if (sources.account_home) return absolute(sources.account_home());
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> base(Base which, const Sources& sources) {
  auto r = rule(which);
  // The variable wins outright; with XDG_CONFIG_HOME unset and HOME=/home/u, Config gives
  // /home/u/.config.
  if (auto v = variable(sources, r.variable)) return *v;
  auto h = home(sources);
  if (!h) return std::unexpected(std::string("no home folder is known"));
  return *h / r.under_home;
}

std::expected<std::filesystem::path, std::string> app_dir(Base which, std::string_view identifier,
                                                          const Sources& sources) {
  auto b = base(which, sources);
  if (!b) return b;
  return *b / std::string(identifier);
}

std::optional<std::filesystem::path> user_dir_entry(std::string_view contents, std::string_view variable,
                                                    const std::optional<std::filesystem::path>& home) {
  std::optional<std::filesystem::path> found;
  std::size_t start = 0;
  while (start < contents.size()) {
    auto end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    auto line = contents.substr(start, end - start);
    // When the last line has no line feed, start goes past the end and the loop stops.
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The name must be followed directly by `="`, so XDG_MUSIC_DIR_OLD does not match
    // XDG_MUSIC_DIR.
    if (!line.starts_with(variable) || line.substr(variable.size()).rfind("=\"", 0) != 0) continue;
    auto value = line.substr(variable.size() + 2);
    auto close = value.find('"');
    if (close == std::string_view::npos) continue;
    value = value.substr(0, close);
    if (value.starts_with("$HOME")) {
      auto rest = value.substr(5);
      // "$HOME" alone or "$HOME/..." is accepted, but "$HOMEX" is not; with home /home/u,
      // "$HOME/Music" gives /home/u/Music.
      if (!rest.empty() && rest.front() != '/') continue;
      if (!home) continue;
      // Later matching lines overwrite `found`, which is how the last valid entry wins.
      found = clean(home->string() + std::string(rest));
    } else if (value.starts_with("/")) {
      // Any relative value is skipped without touching an earlier result.
      found = clean(value);
    }
  }
  return found;
}

std::optional<std::filesystem::path> user_dir(std::string_view variable, const Sources& sources) {
  auto config = base(Base::Config, sources);
  if (!config || !sources.read_file) return std::nullopt;
  auto contents = sources.read_file(*config / "user-dirs.dirs");
  if (!contents) return std::nullopt;
  return user_dir_entry(*contents, variable, home(sources));
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
  // Folders above that exist (the user's own ~/.config, say) keep their mode;
  // missing ones are made 0700, as the base-directory rules ask.
  std::filesystem::path path;
  // For "/a/b" the parts are "/", "a" and "b", so mkdir is tried on "/", "/a" and "/a/b"; EEXIST
  // on parts that already exist is passed over.
  for (const auto& part : folder) {
    path /= part;
    // The umask can only remove bits from 0700, so a new folder is never more open than
    // owner-only.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return {errno, std::generic_category()};
  }
  // Also covers a last folder that already existed with a wider mode.
  return make_folder_private(folder);
}

std::error_code make_folder_private(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // A folder of another owner cannot be changed; it is still usable.
  if ((st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 0700);
  return {};
}

}  // namespace panelwright::dirs
