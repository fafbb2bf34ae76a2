#pragma once
// The one thread that start-up code starts itself: it builds the application
// context with a stack of its own size and a fixed name, and is joined before
// anything else happens.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace panelwright {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "gen-app-context";

// Runs `work` on a new thread with an 8 MiB stack named kContextThreadName and
// waits for it. Fails with "unable to create thread with 8MiB stack: " and the
// system's error when the thread cannot be started.
std::expected<void, std::string> run_on_context_thread(std::function<void()> work);

}  // namespace panelwright
