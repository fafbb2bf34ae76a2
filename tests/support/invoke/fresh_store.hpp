#pragma once
// A fresh database for a test: a new temporary HOME with its own XDG data and
// configuration folders, the real database set-up run in it, and the pool
// stored in a new application state.

#include "platform/ipc/ipc.hpp"

#include <filesystem>
#include <memory>

namespace panelwright::test_support {

struct FreshStore {
  std::filesystem::path home;  // removed by the destructor
  std::shared_ptr<ipc::AppState> state;
  ~FreshStore();
};

// Points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME of this process at a new
// temporary folder and sets the database up there. Fails the current test (and
// gives a state without a pool) when the set-up fails.
std::unique_ptr<FreshStore> fresh_store();

}  // namespace panelwright::test_support
