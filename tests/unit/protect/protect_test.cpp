// Secrets at rest, with key files and machine ids in a temporary folder.
#include "platform/protect/protect.hpp"
#include "tests/support/capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using panelwright::protect::Protector;

namespace {

// Each test gets a fresh folder made by mkdtemp that holds a machine-id file; the folder is
// removed afterwards.
class Protect : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place, so pattern holds the real folder name after the call.
    std::string pattern = (fs::temp_directory_path() / "pw-protect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    machine("0123456789abcdef0123456789abcdef\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void machine(const std::string& id, const char* name = "machine-id") { std::ofstream(root_ / name) << id; }
  // The first machine-id candidate never exists, so the Protector uses the next one, id. The test
  // that swaps id shows that this file is the one that counts.
  Protector make(const char* key = "cfg/app/secret.key", const char* id = "machine-id") {
    return Protector(root_ / key, {root_ / "absent-id", root_ / id});
  }
  fs::path root_;
};

}  // namespace

// Each plaintext must be stored under the "pwprot1:" prefix, must not appear in the stored text,
// must differ between two protects, and must open again in a new Protector.
TEST_F(Protect, RoundTripAndStoredForm) {
  auto p = make();
  for (std::string plain : {std::string("s3cret"), std::string("é ünïcode \"quoted\""), std::string(1000, 'x')}) {
    auto stored = p.protect(plain);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->starts_with("pwprot1:"));
    EXPECT_EQ(stored->find(plain), std::string::npos);
    EXPECT_NE(*p.protect(plain), *stored);  // a fresh nonce each time
    EXPECT_EQ(p.unprotect(*stored).value_or("?"), plain);
    EXPECT_EQ(make().unprotect(*stored).value_or("?"), plain);  // a later run opens it too
  }
  // An empty secret stays empty, and text without the "pwprot1:" prefix is returned unchanged.
  EXPECT_EQ(p.protect("").value_or("?"), "");
  for (const char* plain : {"", "typed in", "pwprot1", "base64:abc"})
    EXPECT_EQ(p.unprotect(plain).value_or("?"), plain);
}

// The unprotect call below fails because there is no key, and it must not create one. protect then
// writes a 32-byte key file with mode 0600 in a 0700 folder, and leaves no other file in that
// folder.
TEST_F(Protect, KeyFileIsCreatedPrivateOnFirstProtectOnly) {
  auto p = make();
  const fs::path key = root_ / "cfg/app/secret.key";
  EXPECT_FALSE(p.unprotect("pwprot1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(fs::exists(key));  // reading never creates it
  ASSERT_TRUE(p.protect("x"));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Protect, OpensOnlyWithTheSameKeyAndMachine) {
  const std::string stored = *make().protect("s3cret");
  machine("another machine\n", "other-id");
  // Another machine id with the same key file cannot open the value.
  EXPECT_FALSE(make("cfg/app/secret.key", "other-id").unprotect(stored));  // moved to another machine

  // A copy of the key file opens it, while a key file that does not exist does not.
  fs::copy_file(root_ / "cfg/app/secret.key", root_ / "copy.key");
  EXPECT_EQ(make("copy.key").unprotect(stored).value_or("?"), "s3cret");
  EXPECT_FALSE(make("other-user.key").unprotect(stored));  // another user's key file: none here

  std::string damaged = stored;
  // Changing one character near the end must make the value fail to open.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(make().unprotect(damaged));
  EXPECT_FALSE(make().unprotect("pwprot1:not base64!"));
  EXPECT_FALSE(make().unprotect("pwprot1:"));
  std::ofstream(root_ / "short.key") << "too short";
  // A key file of the wrong size fails, and the error must not contain the plaintext.
  auto failure = make("short.key").unprotect(stored);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().find("s3cret"), std::string::npos);
}

TEST_F(Protect, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> stored(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([this, i, &stored] { stored[i] = make().protect("v" + std::to_string(i)).value_or(""); });
    }
  }
  auto p = make();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.unprotect(stored[i]).value_or("?"), "v" + std::to_string(i));
}

TEST_F(Protect, UserKeyFileIsInTheResolvedConfigurationFolder) {
  // account_home returns nothing, so HOME is the only fallback. An absolute XDG_CONFIG_HOME is
  // used; a relative one falls back to HOME/.config; with neither, the call fails.
  auto with = [](std::optional<std::string> config, std::optional<std::string> home) {
    panelwright::dirs::Sources s;
    s.variable = [=](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return config;
      if (name == "HOME") return home;
      return std::nullopt;
    };
    s.account_home = [] { return std::optional<std::string>(); };
    return panelwright::protect::user_key_file("com.panelwright.app", s);
  };
  EXPECT_EQ(with("/x/cfg", "/home/u").value_or(""), "/x/cfg/com.panelwright.app/secret.key");
  EXPECT_EQ(with("rel", "/home/u").value_or(""), "/home/u/.config/com.panelwright.app/secret.key");
  EXPECT_EQ(with(std::nullopt, std::nullopt).error(), "no configuration folder: no home folder is known");
}

TEST_F(Protect, KeyFileReadableByOthersIsMadePrivate) {
  auto stored = make().protect("marker-pw-7f3a").value();
  const fs::path key = root_ / "cfg/app/secret.key";
  // Opens the key file to others so the next unprotect has to tighten it.
  fs::permissions(key, fs::perms(0644));
  auto warned = panelwright::testing::capture_stderr();
  EXPECT_EQ(make().unprotect(stored).value_or("?"), "marker-pw-7f3a");
  const std::string err = warned.finish();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one warning line is written, and it names the key file.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(key.string()), std::string::npos) << err;
  // The line names the file, never the secret it holds.
  std::ifstream in(key, std::ios::binary);
  // Reads the raw key bytes to check that the warning does not contain them.
  const std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err.find(secret), std::string::npos);
  EXPECT_EQ(err.find("marker-pw-7f3a"), std::string::npos);

  // A private key file is used without a word.
  auto warned_again = panelwright::testing::capture_stderr();
  EXPECT_TRUE(make().unprotect(stored));
  EXPECT_EQ(warned_again.finish(), "");
}
