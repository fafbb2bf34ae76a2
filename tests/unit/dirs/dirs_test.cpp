// The folder resolver over made-up environments, and private folder creation.
#include "platform/dirs/dirs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
namespace dirs = panelwright::dirs;
using dirs::Base;

namespace {

// Builds a made-up environment: variable lookups, the password-database home and file reads all
// answer from copies captured in the lambdas, so the returned Sources does not depend on the
// arguments outliving it.
dirs::Sources sources(std::map<std::string, std::string> vars, std::optional<std::string> account_home,
                      std::map<std::string, std::string> files = {}) {
  dirs::Sources s;
  s.variable = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  s.account_home = [account_home] { return account_home; };
  s.read_file = [files](const fs::path& file) -> std::optional<std::string> {
    auto it = files.find(file.string());
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// Turns either outcome into one string so that paths and errors can sit in the same expectation
// column.
std::string show(const std::expected<fs::path, std::string>& r) { return r ? r->string() : "error: " + r.error(); }

// The cases show the rules: an XDG variable is used only when absolute, with a trailing slash
// dropped ("/c/" gives "/c/id"); an empty or relative variable falls back to the HOME default; an
// absent, empty or relative HOME falls back to the account home; a relative account home counts as
// none.
TEST(Dirs, EnvironmentCases) {
  const std::optional<std::string> pw = "/home/pw";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> account_home;
    const char* data;
    const char* config;
    const char* cache;
  };
  const Case cases[] = {
      {"all set",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c/"}, {"XDG_CACHE_HOME", "/k"}},
       pw,
       "/d/id",
       "/c/id",
       "/k/id"},
      {"only HOME", {{"HOME", "/home/u"}}, pw, "/home/u/.local/share/id", "/home/u/.config/id", "/home/u/.cache/id"},
      {"relative values are ignored",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_CACHE_HOME", "./k"}},
       pw,
       "/home/u/.local/share/id",
       "/home/u/.config/id",
       "/home/u/.cache/id"},
      {"empty values are ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
       pw,
       "/home/u/.local/share/id",
       "/home/u/.config/id",
       "/home/u/.cache/id"},
      {"no HOME: the password database",
       {},
       pw,
       "/home/pw/.local/share/id",
       "/home/pw/.config/id",
       "/home/pw/.cache/id"},
      {"relative HOME: the password database",
       {{"HOME", "u"}},
       pw,
       "/home/pw/.local/share/id",
       "/home/pw/.config/id",
       "/home/pw/.cache/id"},
      {"empty HOME, XDG_CONFIG_HOME set",
       {{"HOME", ""}, {"XDG_CONFIG_HOME", "/c"}},
       pw,
       "/home/pw/.local/share/id",
       "/c/id",
       "/home/pw/.cache/id"},
      {"nothing at all",
       {},
       std::nullopt,
       "error: no home folder is known",
       "error: no home folder is known",
       "error: no home folder is known"},
      {"relative password database home",
       {},
       "home/pw",
       "error: no home folder is known",
       "error: no home folder is known",
       "error: no home folder is known"},
      {"variable set, no home",
       {{"XDG_DATA_HOME", "/d/../e"}},
       std::nullopt,
       "/e/id",
       "error: no home folder is known",
       "error: no home folder is known"},
  };
  for (const auto& c : cases) {
    auto s = sources(c.vars, c.account_home);
    EXPECT_EQ(show(dirs::app_dir(Base::Data, "id", s)), c.data) << c.name;
    EXPECT_EQ(show(dirs::app_dir(Base::Config, "id", s)), c.config) << c.name;
    // Each base is resolved on its own, so in the last case the data folder resolves from its
    // variable ("/d/../e" normalises to "/e/id") while config and cache fail for want of a home.
    EXPECT_EQ(show(dirs::app_dir(Base::Cache, "id", s)), c.cache) << c.name;
  }
  // The Bin base gets no application name appended.
  EXPECT_EQ(show(dirs::base(Base::Bin, sources({{"HOME", "/home/u"}}, pw))), "/home/u/.local/bin");
  // A trailing slash on HOME is dropped, and "~" is not absolute, so with no account home no home
  // is known.
  EXPECT_EQ(dirs::home(sources({{"HOME", "/home/u/"}}, pw)), fs::path("/home/u"));
  EXPECT_EQ(dirs::home(sources({{"HOME", "~"}}, std::nullopt)), std::nullopt);
}

// Each line of the text exercises one rule: a comment line is skipped, leading spaces are allowed,
// a "$HOME/" prefix is expanded, a trailing slash is dropped, relative paths and "$HOMEx" are
// refused, a later duplicate wins and an unclosed quote is refused.
TEST(Dirs, UserFolders) {
  const std::string text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      "  XDG_MUSIC_DIR=\"/srv/music/\"\n"
      "XDG_VIDEOS_DIR=\"relative\"\n"
      "XDG_PICTURES_DIR=\"$HOMEx/p\"\n"
      "XDG_DOCUMENTS_DIR=\"/first\"\n"
      "XDG_DOCUMENTS_DIR=\"/second\"\n"
      "XDG_TEMPLATES_DIR=\"/unclosed\n";
  // The file is looked for in the resolved configuration folder, whatever gave it.
  auto s = sources({{"XDG_CONFIG_HOME", "rel"}}, "/home/pw", {{"/home/pw/.config/user-dirs.dirs", text}});
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"XDG_DOWNLOAD_DIR", fs::path("/home/pw/Downloads")},
      {"XDG_MUSIC_DIR", fs::path("/srv/music")},
      {"XDG_VIDEOS_DIR", std::nullopt},
      {"XDG_PICTURES_DIR", std::nullopt},
      {"XDG_DOCUMENTS_DIR", fs::path("/second")},
      {"XDG_TEMPLATES_DIR", std::nullopt},
      {"XDG_DESKTOP_DIR", std::nullopt},
  };
  // The configuration variable "rel" is ignored, so the file is found under the account home's
  // .config.
  for (const auto& [variable, want] : cases) EXPECT_EQ(dirs::user_dir(variable, s), want) << variable;
  // "$HOME/..." needs a home; an absolute entry does not.
  EXPECT_EQ(dirs::user_dir_entry(text, "XDG_DOWNLOAD_DIR", std::nullopt), std::nullopt);
  EXPECT_EQ(dirs::user_dir_entry(text, "XDG_MUSIC_DIR", std::nullopt), fs::path("/srv/music"));
}

// A unique root comes from mkdtemp, and the umask is set to 022 so that the 0700 modes checked
// below must come from the functions under test rather than from the process mask.
TEST(Dirs, PrivateFolders) {
  std::string pattern = (fs::temp_directory_path() / "pw-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // Masking with 0777 keeps the permission bits and drops the file type bits.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  const mode_t old_mask = ::umask(022);

  // An empty error code means success; all three missing levels are created, each with mode 0700.
  EXPECT_FALSE(dirs::create_private_folder(root / "a/b/c"));
  for (auto p : {root / "a", root / "a/b", root / "a/b/c"}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_FALSE(dirs::create_private_folder(root / "a/b/c"));  // existing is fine

  fs::create_directory(root / "open");
  fs::permissions(root / "open", fs::perms(0755));
  // A folder that already exists with a wider mode is tightened to 0700.
  EXPECT_FALSE(dirs::create_private_folder(root / "open"));
  EXPECT_EQ(mode(root / "open"), 0700u);

  // An existing folder above is left as it is; the missing ones are private.
  fs::create_directory(root / "base");
  fs::permissions(root / "base", fs::perms(0755));
  // An existing ancestor keeps its 0755 mode; only the levels this call creates are made private.
  EXPECT_FALSE(dirs::create_private_folder(root / "base/made/app"));
  EXPECT_EQ(mode(root / "base"), 0755u);
  EXPECT_EQ(mode(root / "base/made"), 0700u);
  EXPECT_EQ(mode(root / "base/made/app"), 0700u);

  // Tightening alone never creates.
  fs::permissions(root / "base/made/app", fs::perms(0755));
  // Tightening an existing folder succeeds, while a missing folder reports
  // no_such_file_or_directory and is not created.
  EXPECT_FALSE(dirs::make_folder_private(root / "base/made/app"));
  EXPECT_EQ(mode(root / "base/made/app"), 0700u);
  EXPECT_EQ(dirs::make_folder_private(root / "absent"), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(root / "absent"));

  std::ofstream(root / "file") << "x";
  // A regular file at the path, or above it, makes creation fail.
  EXPECT_TRUE(dirs::create_private_folder(root / "file"));
  EXPECT_TRUE(dirs::create_private_folder(root / "file/below"));

  ::umask(old_mask);
  // The umask has already been restored, because it applies to the whole process; the removal then
  // clears every folder made here.
  fs::remove_all(root);
}

}  // namespace
