// The path set's text operations and base folders, without a display.

#include "platform/shell/sets/path_ops.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace path = panelwright::shell::sets::path;

// The cases show these rules. Repeated slashes collapse and "." parts drop. ".." removes the part
// before it, vanishes at the root, and stays when a relative path has nothing left to remove. A
// trailing slash is kept, and an empty path becomes ".".
TEST(Path, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},
      {"/..//a/", "/a/"},
      {"../a/../../b", "../../b"},
      {"a/..", "."},
      {"a/../", "./"},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b/"},
      {"/a/b/c/../../..", "/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(path::normalize(in), out) << in;
}

TEST(Path, JoinAndResolve) {
  // Joining nothing, or only empty parts, gives ".".
  EXPECT_EQ(path::join({}), ".");
  EXPECT_EQ(path::join({"", ""}), ".");
  EXPECT_EQ(path::join({"/a", "b", "../c", "d/"}), "/a/c/d/");
  EXPECT_EQ(path::join({"a", "/b"}), "a/b");  // joining never restarts at an absolute part
  EXPECT_EQ(path::join({"..", "x"}), "../x");

  // Resolving starts from the folder given as the second argument, and an absolute part restarts
  // from it. The result drops a trailing slash, and ".." stops at "/".
  EXPECT_EQ(path::resolve({}, "/home/u"), "/home/u");
  EXPECT_EQ(path::resolve({"a", "b/"}, "/home/u"), "/home/u/a/b");
  EXPECT_EQ(path::resolve({"a", "/etc", "x/.."}, "/home/u"), "/etc");
  EXPECT_EQ(path::resolve({"/", ""}, "/home/u"), "/");
  EXPECT_EQ(path::resolve({"../../../.."}, "/home/u"), "/");
}

TEST(Path, Parts) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // dirname and basename ignore trailing slashes but keep repeated inner ones ("//a"). The
  // extension runs from the last dot of the base name. A base that starts with its only dot, and
  // "..", have no extension; "name." has ".".
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", ".txt"},
      {"/a/b/", "/a", "b", ""},
      {"a", ".", "a", ""},
      {"", ".", "", ""},
      {"/", "/", "", ""},
      {"/a", "/", "a", ""},
      {"//a//b//", "//a", "b", ""},
      {"x/archive.tar.gz", "x", "archive.tar.gz", ".gz"},
      {".profile", ".", ".profile", ""},
      {"a/.b.c", "a", ".b.c", ".c"},
      {"name.", ".", "name.", "."},
      {"..", ".", "..", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(path::basename(c.in), c.base) << c.in;
    EXPECT_EQ(path::extname(c.in), c.ext) << c.in;
  }
  // The suffix is removed only when it matches, and it never empties the name.
  EXPECT_EQ(path::basename("/a/c.txt", std::string_view(".txt")), "c");
  EXPECT_EQ(path::basename("/a/.txt", std::string_view(".txt")), ".txt");  // never the whole name
  EXPECT_EQ(path::basename("/a/c.txt", std::string_view(".md")), "c.txt");
  EXPECT_TRUE(path::is_absolute("/x"));
  EXPECT_FALSE(path::is_absolute("x/y"));
  EXPECT_FALSE(path::is_absolute(""));
}

// Builds a fake Environment. variable looks names up in vars, and read_file answers only the
// user-dirs file under the fixed home. The lambdas hold copies of vars and user_dirs, so env stays
// valid after the arguments are gone.
path::Environment environment(std::map<std::string, std::string> vars, std::optional<std::string> user_dirs) {
  path::Environment env;
  env.variable = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.read_file = [user_dirs](const std::string& file) -> std::optional<std::string> {
    if (file == "/home/u/.config/user-dirs.dirs") return user_dirs;
    return std::nullopt;
  };
  env.home = "/home/u";
  env.executable_dir = "/opt/pw/bin";
  env.identifier = "com.panelwright.app";
  return env;
}

TEST(Path, BaseDirectories) {
  // XDG_CACHE_HOME is absolute, so it is used without its trailing slash. The relative
  // XDG_DATA_HOME is ignored in favour of ~/.local/share. In the user-dirs text, $HOME is
  // expanded, the absolute path is used, and the relative one is ignored.
  auto env = environment({{"XDG_CACHE_HOME", "/var/cache/u/"},
                          {"XDG_DATA_HOME", "relative/ignored"},
                          {"XDG_RUNTIME_DIR", "/run/user/1000"}},
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                         "XDG_MUSIC_DIR=\"/srv/music\"\n"
                         "XDG_VIDEOS_DIR=\"relative\"\n");
  const std::pair<const char*, const char*> cases[] = {
      {"Home", "/home/u"},
      {"Cache", "/var/cache/u"},
      {"AppCache", "/var/cache/u/com.panelwright.app"},
      {"Config", "/home/u/.config"},
      {"AppConfig", "/home/u/.config/com.panelwright.app"},
      {"Data", "/home/u/.local/share"},
      {"LocalData", "/home/u/.local/share"},
      {"AppData", "/home/u/.local/share/com.panelwright.app"},
      {"AppLocalData", "/home/u/.local/share/com.panelwright.app"},
      {"AppLog", "/home/u/.local/share/com.panelwright.app/logs"},
      {"Font", "/home/u/.local/share/fonts"},
      {"Executable", "/home/u/.local/bin"},
      {"Runtime", "/run/user/1000"},
      {"Temp", "/tmp"},
      {"Resource", "/opt/pw/bin"},
      {"Download", "/home/u/Downloads"},
      {"Audio", "/srv/music"},
      {"Desktop", "/home/u/Desktop"},
  };
  for (auto [name, dir] : cases) {
    auto got = path::base_directory(name, env);
    ASSERT_TRUE(got) << name << ": " << got.error();
    EXPECT_EQ(*got, dir) << name;
  }
  // Video is set only to a relative path, so it counts as unset.
  EXPECT_EQ(path::base_directory("Video", env).error(), "the Video folder is not set on this desktop");
  EXPECT_EQ(path::base_directory("Picture", environment({}, std::nullopt)).error(),
            "the Picture folder is not set on this desktop");
  // Runtime has no default without XDG_RUNTIME_DIR.
  EXPECT_EQ(path::base_directory("Runtime", environment({}, std::nullopt)).error(),
            "the Runtime folder is not set on this desktop");
  // Names must match their exact case, and the error lists the known ones.
  auto unknown = path::base_directory("appdata", env);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("unknown base directory appdata (expected one of Audio, Cache,"))
      << unknown.error();

  auto homeless = environment({}, std::nullopt);
  // Clearing home makes every folder under it fail.
  homeless.home.clear();
  EXPECT_EQ(path::base_directory("AppData", homeless).error(), "no home folder is known");
  // TMPDIR replaces /tmp, and its trailing slash is dropped.
  EXPECT_EQ(path::base_directory("Temp", environment({{"TMPDIR", "/scratch/"}}, std::nullopt)).value(), "/scratch");
}

}  // namespace
