#pragma once
// A fresh HOME and XDG folders per test, and small helpers around a real file.

#include "platform/runtime/runtime.hpp"
#include "src/db/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace store_test {

namespace fs = std::filesystem;
namespace rt = panelwright::runtime;
namespace db = panelwright::db;

// The error text of a failed outcome, "" for a success.
template <class E>
std::string error_of(const E& r) {
  return r ? std::string() : std::string(r.error());
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pw-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path data_folder() const { return home_ / ".local/share/com.panelwright.app"; }
  fs::path db_file() const { return data_folder() / "panelwright-db.sqlite"; }

  db::DatabasePool open_store(db::InitOptions options = {}) {
    auto r = rt::block_on(db::init_database("com.panelwright.app", options));
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? *r : db::DatabasePool();
  }

  fs::path root_;
  fs::path home_;
};

// A plain sqlite3 connection to `file`, for writing and reading behind the store's back.
class Raw {
 public:
  explicit Raw(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  // Runs `sql`; gives the error message, or "" on success.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string out = err ? err : "";
    sqlite3_free(err);
    return out;
  }
  // The first column of the first row as text ("" when none), e.g. a count.
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace store_test
