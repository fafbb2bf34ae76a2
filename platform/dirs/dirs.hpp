#pragma once
// The user's folders on a freedesktop system: the data, configuration, cache
// and program folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME,
// $XDG_BIN_HOME, each else under the home folder), the home folder itself
// ($HOME, else the user's entry in the password database), and the user folders
// of $XDG_CONFIG_HOME/user-dirs.dirs (Downloads, Music, ...).
//
// A variable that is unset, empty or not an absolute path is ignored, as if it
// were unset. Every part of the program that needs one of these folders asks
// here, so all of them agree on where the files are.
//
// The lookups are pure functions of a `Sources`, so tests can give any
// environment; `process_sources()` is the running process's.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace panelwright::dirs {

struct Sources {
  // An environment variable's value, or nothing when unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  // The home folder of the user's entry in the password database, or nothing.
  std::function<std::optional<std::string>()> account_home;
  // A small text file's contents, or nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_file;
};

// getenv, the password database entry of the real user id, and file reads.
Sources process_sources();

enum class Base { Data, Config, Cache, Bin };

// $HOME when absolute, else the password database's home when absolute.
std::optional<std::filesystem::path> home(const Sources& sources);

// The base folder, e.g. $XDG_DATA_HOME or <home>/.local/share. Fails with
// "no home folder is known" when the variable does not help and there is no home.
std::expected<std::filesystem::path, std::string> base(Base which, const Sources& sources);

// base(which) joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_dir(Base which, std::string_view identifier,
                                                          const Sources& sources);

// The user folder named by `variable` ("XDG_DOWNLOAD_DIR", ...) in the
// configuration folder's user-dirs.dirs, or nothing when it is not set there.
std::optional<std::filesystem::path> user_dir(std::string_view variable, const Sources& sources);

// Reads one "XDG_NAME_DIR" entry of a user-dirs.dirs text: "$HOME/..." (with
// `home`) or an absolute path; the last valid entry wins; anything else is
// ignored.
std::optional<std::filesystem::path> user_dir_entry(std::string_view contents, std::string_view variable,
                                                    const std::optional<std::filesystem::path>& home);

// Creates `folder` and every missing folder above it with mode 0700, and makes
// `folder` itself private (0700) when it exists with access for others;
// folders above it that exist are left as they are. The error is the failing
// system call's.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Takes group and other access away from the existing folder `folder`. Fails
// (creating nothing) when it is missing or not a folder.
std::error_code make_folder_private(const std::filesystem::path& folder);

}  // namespace panelwright::dirs
