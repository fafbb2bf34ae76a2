/*
 * Gives each test its own database home: fresh_store makes a temporary folder, points HOME and the
 * XDG variables at it, runs the database set-up and stores the pool in a new state. The destructor
 * deletes that folder.
 */
#include "tests/support/invoke/fresh_store.hpp"

#include "src/db/db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace panelwright::test_support {

FreshStore::~FreshStore() {
  // The error_code overload of remove_all keeps a failure from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

std::unique_ptr<FreshStore> fresh_store() {
  auto store = std::make_unique<FreshStore>();
  std::string pattern = (std::filesystem::temp_directory_path() / "pw-commands-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the name of the folder it
  // created.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder";
    // On failure the caller still gets a usable state, only without a folder or pool.
    store->state = std::make_shared<ipc::AppState>();
    return store;
  }
  store->home = pattern;
  setenv("HOME", pattern.c_str(), 1);
  // Set before the set-up below, so it runs under the new folder.
  setenv("XDG_DATA_HOME", (store->home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (store->home / "config").c_str(), 1);
  store->state = std::make_shared<ipc::AppState>();
  auto pool = runtime::block_on(db::init_database("com.panelwright.app"));
  if (!pool) {
    ADD_FAILURE() << "database set-up failed: " << pool.error().message;
    return store;
  }
  db::manage_database(*store->state, std::move(*pool));
  return store;
}

}  // namespace panelwright::test_support
