// The shell's owners of GLib handles, on the default main context without a
// display: an idle call runs once per schedule and never after its owner.

#include "platform/shell/gobject_ptr.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using panelwright::shell::IdleCall;

// Runs the default main context until nothing is left to dispatch.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Counts GLib's critical messages ("Source ID … was not found") while alive.
struct Criticals {
  Criticals() {
    id = g_log_set_handler(
        "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer self) { ++static_cast<Criticals*>(self)->count; },
        this);
  }
  ~Criticals() { g_log_remove_handler("GLib", id); }
  guint id = 0;
  int count = 0;
};

TEST(IdleCall, RunsOncePerSchedule) {
  Criticals criticals;
  IdleCall call;
  int runs = 0;
  call.schedule([&] { ++runs; });
  call.schedule([&] { runs += 100; });  // pending already: dropped
  drain();
  EXPECT_EQ(runs, 1);
  call.schedule([&] {
    ++runs;
    if (runs < 4) call.schedule([&] { ++runs; });  // from inside its own call
  });
  drain();
  EXPECT_EQ(runs, 3);
  call.cancel();  // nothing pending: the finished source is not removed again
  EXPECT_EQ(criticals.count, 0);
}

TEST(IdleCall, NeverRunsAfterItsOwner) {
  Criticals criticals;
  int runs = 0;
  {
    IdleCall dropped;
    dropped.schedule([&] { ++runs; });
  }
  IdleCall cancelled;
  cancelled.schedule([&] { ++runs; });
  cancelled.cancel();
  drain();
  EXPECT_EQ(runs, 0);

  // A call that drops its own owner, as a popup's destruction ends the record
  // that holds it.
  auto owner = std::make_unique<IdleCall>();
  owner->schedule([&] {
    owner.reset();
    ++runs;
  });
  drain();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(criticals.count, 0);
}

}  // namespace
