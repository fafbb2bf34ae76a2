// The path set: text operations on POSIX paths and the base folders.

#include "platform/dirs/dirs.hpp"
#include "platform/shell/sets/factories.hpp"
#include "platform/shell/sets/path_ops.hpp"
#include "platform/shell/shell.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace panelwright::shell::sets {

namespace {

// Every string answer of this set goes to the page as JSON-quoted text.
Result quoted_result(const std::string& text) { return json::quoted(text); }

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // When the working directory cannot be read, "/" is used, so `resolve` always has an absolute
  // base.
  return ec ? std::string("/") : cwd.string();
}

// Builds the path Environment from the live process: getenv for variables, a whole-file binary
// read, the home folder from the dirs resolver, the program's folder from /proc/self/exe, and the
// app identifier. A field that cannot be found stays empty.
path::Environment process_environment(const App& app) {
  path::Environment env;
  env.variable = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated string, so the view is copied into a std::string first.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.read_file = [](const std::string& file) -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  if (auto home = dirs::home(dirs::process_sources())) env.home = home->string();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure `executable_dir` stays "", and the "Resource" folder then answers that the
  // program's folder is not known.
  if (!ec) env.executable_dir = exe.parent_path().string();
  env.identifier = app.context().config.identifier;
  return env;
}

}  // namespace

// Each command reads its arguments by name, returns the first argument error unchanged, and
// answers with JSON text.
std::shared_ptr<ipc::Plugin> make_path_set(std::shared_ptr<Shared> shared) {
  App* app = &shared->app;
  std::vector<std::pair<std::string, TableSet::Command>> commands = {
      {"resolve_directory",
       [app](const Args& a) -> Result {
         auto directory = a.string("directory");
         if (!directory) return std::unexpected(directory.error());
         auto tail = a.optional_string("path");
         if (!tail) return std::unexpected(tail.error());
         // The Environment is rebuilt on every call, so the variables in effect at that moment are
         // used.
         auto base = path::base_directory(*directory, process_environment(*app));
         if (!base) return std::unexpected(base.error());
         // A missing or empty `path` answers the base folder itself. Otherwise both are joined and
         // normalized: base "/home/u/.config" with "a/../b" gives "/home/u/.config/b".
         if (!*tail || (*tail)->empty()) return quoted_result(*base);
         return quoted_result(path::join({*base, **tail}));
       }},
      {"resolve",
       [](const Args& a) -> Result {
         auto paths = a.strings("paths");
         if (!paths) return std::unexpected(paths.error());
         return quoted_result(path::resolve(*paths, current_dir()));
       }},
      {"normalize",
       [](const Args& a) -> Result {
         auto p = a.string("path");
         if (!p) return std::unexpected(p.error());
         return quoted_result(path::normalize(*p));
       }},
      {"join",
       [](const Args& a) -> Result {
         auto paths = a.strings("paths");
         if (!paths) return std::unexpected(paths.error());
         return quoted_result(path::join(*paths));
       }},
      {"dirname",
       [](const Args& a) -> Result {
         auto p = a.string("path");
         if (!p) return std::unexpected(p.error());
         return quoted_result(path::dirname(*p));
       }},
      {"extname",
       [](const Args& a) -> Result {
         auto p = a.string("path");
         if (!p) return std::unexpected(p.error());
         return quoted_result(path::extname(*p));
       }},
      {"basename",
       [](const Args& a) -> Result {
         auto p = a.string("path");
         if (!p) return std::unexpected(p.error());
         auto ext = a.optional_string("ext");
         if (!ext) return std::unexpected(ext.error());
         // An absent `ext` is passed on as nullopt, so nothing is cut from the name.
         return quoted_result(path::basename(*p, *ext ? std::optional<std::string_view>(**ext) : std::nullopt));
       }},
      {"is_absolute",
       [](const Args& a) -> Result {
         auto p = a.string("path");
         if (!p) return std::unexpected(p.error());
         // Answers a bare JSON boolean, not a quoted string.
         return std::string(path::is_absolute(*p) ? "true" : "false");
       }},
  };
  return std::make_shared<TableSet>("path", std::move(commands));
}

}  // namespace panelwright::shell::sets
