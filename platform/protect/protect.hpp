#pragma once
// Per-user protection of secrets at rest.
//
// A protected value is "pwprot1:" followed by the base64 of a 12-byte nonce, the
// AES-256-GCM ciphertext and its 16-byte tag. The key is derived with
// HKDF-SHA256 from a random 256-bit secret in a per-user key file (created on
// first protect, mode 0600, in a folder of mode 0700, as are the missing folders
// above it; an existing one that others may read is made private when it is
// read) and the machine's id, so a
// stored value opens only for this user on this machine.
//
// Thread safety: a Protector may be used from any thread.

#include "platform/dirs/dirs.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::protect {

inline constexpr std::string_view kPrefix = "pwprot1:";

// The key file of the application `identifier` for the current user: the
// configuration folder (see platform/dirs) / identifier / "secret.key". Fails
// when no configuration folder can be found.
std::expected<std::filesystem::path, std::string> user_key_file(std::string_view identifier,
                                                                const dirs::Sources& sources);

class Protector {
 public:
  // `key_file` holds (or will hold) the secret; `machine_id_files` are tried in
  // order and the first readable, non-empty one is the machine's id.
  explicit Protector(std::filesystem::path key_file, std::vector<std::filesystem::path> machine_id_files = {
                                                         "/etc/machine-id", "/var/lib/dbus/machine-id"});

  // The protected form of `plain`. The empty text stays empty. Creates the key
  // file when there is none yet. Fails with a text that never holds `plain`.
  std::expected<std::string, std::string> protect(std::string_view plain);

  // The plain form of `stored`: a value without the prefix is given back
  // unchanged; a protected one is opened. Fails when it cannot be opened (other
  // user or machine, key file lost, damaged value). Never creates the key file.
  std::expected<std::string, std::string> unprotect(std::string_view stored);

  static bool is_protected(std::string_view stored) { return stored.starts_with(kPrefix); }

 private:
  std::expected<std::string, std::string> key(bool create);

  std::filesystem::path key_file_;
  std::vector<std::filesystem::path> machine_id_files_;
  std::mutex mutex_;
  std::optional<std::string> key_;  // the derived 32-byte key, once known
};

}  // namespace panelwright::protect
