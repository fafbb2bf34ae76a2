/*
 * Encrypts stored values with AES-256-GCM under a key tied to this user and this machine. The key
 * is HKDF-SHA256 of a 32-byte random secret from the user's key file, salted with the machine id.
 * Protector::key loads or creates that secret under mutex_ and caches the derived key. protect
 * writes nonce, ciphertext and tag as base64 behind kPrefix. unprotect reverses this and returns
 * values without the prefix unchanged. Only protect may create the key file.
 */
#include "platform/protect/protect.hpp"

#include "platform/codec/base64.hpp"
#include "platform/dirs/dirs.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace panelwright::protect {
namespace {

constexpr std::size_t kSecretBytes = 32;
// A sealed value is the 12-byte nonce, then the ciphertext, then the 16-byte tag.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The HKDF info. Changing it changes every derived key, and values already stored would then no
// longer open.
constexpr std::string_view kInfo = "panelwright secrets at rest v1";

// For example, it gives "cannot create the key file P: Permission denied (os error 13)".
std::string system_error(std::string_view what, const std::filesystem::path& path, int err) {
  std::string out(what);
  out += " ";
  out += path.string();
  out += ": ";
  out += std::strerror(err);
  out += " (os error " + std::to_string(err) + ")";
  return out;
}

// Reads at most limit + 1 bytes, so an oversized file shows up as too long without being read in
// full. It returns nullopt only when the file cannot be opened.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

std::expected<std::string, std::string> machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    auto data = read_small_file(f, 4096);
    if (!data) continue;
    while (!data->empty() && std::isspace(static_cast<unsigned char>(data->back()))) data->pop_back();
    if (!data->empty()) return *data;
  }
  return std::unexpected(std::string("the machine id cannot be read"));
}

// Reads the key file (at most `limit` + 1 bytes). A key file that the group or
// others may read is made private first, with one line on standard error that
// names the file (never its contents).
std::optional<std::string> read_key_file(const std::filesystem::path& path, std::size_t limit) {
  // The file is opened once and checked with fstat on the same descriptor, so the mode that gets
  // fixed belongs to the file that is then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    // Keeps only the owner's read and write bits.
    if (::fchmod(fd, st.st_mode & 0600) == 0) {
      std::fprintf(stderr, "the key file %s was readable by other users; it is now private (mode 0600)\n",
                   path.c_str());
    } else {
      std::fprintf(stderr, "the key file %s is readable by other users and cannot be made private: %s\n", path.c_str(),
                   std::strerror(errno));
    }
    std::fflush(stderr);
  }
  std::string data(limit + 1, '\0');
  std::size_t got = 0;
  // Retries reads interrupted by a signal, and stops at end of file or on an error with what has
  // arrived so far.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

// Writes a fresh secret next to `path` and links it into place, so a reader never
// sees a half-written file; when another process won the race its secret stays.
std::expected<void, std::string> create_secret(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  if (auto ec = dirs::create_private_folder(folder)) {
    return std::unexpected(system_error("cannot create the key folder", folder, ec.value()));
  }
  unsigned char secret[kSecretBytes];
  if (RAND_bytes(secret, sizeof secret) != 1) return std::unexpected(std::string("no random bytes for the key"));
  // The pid and a stack address make the name distinct across concurrent creators. O_EXCL refuses
  // a name that already exists.
  std::string tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(reinterpret_cast<std::uintptr_t>(&secret));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error("cannot create the key file", tmp, errno));
  // The secret is synced to disk before the file gets its final name.
  bool ok = ::write(fd, secret, sizeof secret) == static_cast<ssize_t>(sizeof secret) && ::fsync(fd) == 0;
  // errno is saved before cleanse and close can change it.
  const int write_err = errno;
  OPENSSL_cleanse(secret, sizeof secret);
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(system_error("cannot write the key file", tmp, write_err));
  }
  // link never replaces an existing file. On EEXIST the secret already in place is kept, and the
  // caller reads that one.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_err != EEXIST)
    return std::unexpected(system_error("cannot create the key file", path, link_err));
  return {};
}

// The secret is the input key and the machine id the salt. The output is 32 bytes, the size of an
// AES-256 key.
std::expected<std::string, std::string> derive(std::string_view secret, std::string_view salt) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return std::unexpected(std::string("HKDF is not available"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(std::string("HKDF is not available"));
  // A mutable array, because the OSSL_PARAM constructor takes char*.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()), kInfo.size()),
      OSSL_PARAM_construct_end()};
  std::string key(kSecretBytes, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1) {
    return std::unexpected(std::string("key derivation failed"));
  }
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once: an implicit fetch on every use costs more than the cipher itself.
const EVP_CIPHER* aes_256_gcm() {
  // Initialised once per process. It may be null, and every user checks for that before use.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_key_file(std::string_view identifier,
                                                                const dirs::Sources& sources) {
  // The key file is secret.key inside the app's configuration folder.
  auto folder = dirs::app_dir(dirs::Base::Config, identifier, sources);
  if (!folder) return std::unexpected("no configuration folder: " + folder.error());
  return *folder / "secret.key";
}

Protector::Protector(std::filesystem::path key_file, std::vector<std::filesystem::path> machine_id_files)
    : key_file_(std::move(key_file)), machine_id_files_(std::move(machine_id_files)) {}

std::expected<std::string, std::string> Protector::key(bool create) {
  std::lock_guard lock(mutex_);
  // Only a successful key is cached. Failures are not, so a later call tries again.
  if (key_) return *key_;
  if (key_file_.empty()) {
    return std::unexpected(std::string("no configuration folder for the key file: no home folder is known"));
  }
  auto id = machine_id(machine_id_files_);
  if (!id) return std::unexpected(id.error());
  auto secret = read_key_file(key_file_, kSecretBytes);
  // Only a file that cannot be opened leads to creation. A file of the wrong size is reported as
  // damaged and left as it is.
  if (!secret && create) {
    if (auto c = create_secret(key_file_); !c) return std::unexpected(c.error());
    secret = read_key_file(key_file_, kSecretBytes);
  }
  if (!secret) return std::unexpected("the key file " + key_file_.string() + " cannot be read");
  // read_key_file reads up to 33 bytes, so this catches both a short file and a long one.
  if (secret->size() != kSecretBytes) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return std::unexpected("the key file " + key_file_.string() + " is damaged");
  }
  auto derived = derive(*secret, *id);
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!derived) return std::unexpected(derived.error());
  key_ = std::move(*derived);
  return *key_;
}

std::expected<std::string, std::string> Protector::protect(std::string_view plain) {
  // Empty input stays empty, without the prefix, and needs no key.
  if (plain.empty()) return std::string();
  auto k = key(true);
  if (!k) return std::unexpected(k.error());
  // In GCM the ciphertext has the same length as the plaintext, so the size is 12 + n + 16.
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Each value gets a fresh random nonce, which is also the IV passed to EncryptInit.
  if (RAND_bytes(out, kNonceBytes) != 1) return std::unexpected(std::string("no random bytes for the nonce"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx && aes_256_gcm() != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()), out) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + plain.size()) == 1;
  // Wipes this returned copy of the key. The cached key_ stays.
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) return std::unexpected(std::string("encryption failed"));
  return std::string(kPrefix) + codec::encode_base64(sealed);
}

std::expected<std::string, std::string> Protector::unprotect(std::string_view stored) {
  // Values without the prefix are returned as they are, so unprotected values still read.
  if (!is_protected(stored)) return std::string(stored);
  auto sealed = codec::decode_base64(stored.substr(kPrefix.size()));
  // Anything shorter than nonce plus tag cannot be a sealed value.
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return std::unexpected(std::string("the value is damaged"));
  // key(false) never creates a secret, so a missing key file fails here.
  auto k = key(false);
  if (!k) return std::unexpected(k.error());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  const std::size_t n = sealed->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag is set before DecryptFinal, which checks it. A different key or machine id, or any
  // changed byte, makes Final fail.
  const bool ok = ctx && aes_256_gcm() != nullptr &&
                  EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr,
                                     reinterpret_cast<const unsigned char*>(k->data()), in) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceBytes, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                      const_cast<unsigned char*>(in + kNonceBytes + n)) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) {
    // Wipes any plaintext written before the tag check failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string("the value does not open with this user's key on this machine"));
  }
  return plain;
}

}  // namespace panelwright::protect
