/*
 * Starts one thread with a fixed stack size and name, runs the given work on it and joins it,
 * turning any failure to start into a message.
 */
#include "src/context_thread.hpp"

#include <pthread.h>
#include <cstring>

namespace panelwright {

std::expected<void, std::string> run_on_context_thread(std::function<void()> work) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0)
    return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(e)));
  int e = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (e == 0) {
    e = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          pthread_setname_np(pthread_self(), kContextThreadName);
          (*static_cast<std::function<void()>*>(data))();
          return nullptr;
        },
        &work);
  }
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(e)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace panelwright
