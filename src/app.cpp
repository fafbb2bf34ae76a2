#include "src/app.hpp"

#include "platform/shell/shell.hpp"
#include "src/config/app_context.hpp"
#include "src/config/opener_scope.hpp"
#include "src/context_thread.hpp"
#include "src/oom.hpp"
#include "src/plugins/commands.hpp"
#include "src/router.hpp"
#include "src/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace panelwright {

int run() {
  install_oom_report();

  shell::Builder builder;
  builder.plugin(make_mqtt_plugin());
  // The opener's URL check asks the permission authority, which exists once the
  // context is built; until then it admits nothing. No path may be opened.
  config::OpenUrlScope open_url_scope;
  builder.plugin(make_opener_plugin(opener::Scope{open_url_scope.check(), {}}));
  builder.setup(&on_setup);
  builder.invoke_handler(&route_command);

  std::optional<std::expected<config::AppContext, config::ContextError>> built;
  auto started = run_on_context_thread([&built] {
    built.emplace(config::build_context());
    if (!*built) {
      const auto& e = built->error();
      std::cerr << "thread '" << kContextThreadName << "' failed at " << e.where.file_name() << ":" << e.where.line()
                << ":\n"
                << e.message << "\n";
    }
  });
  if (!started) {
    std::cerr << "failed to spawn thread: " << started.error() << "\n";
    return 101;
  }
  if (!built || !*built) {
    std::cerr << "the generated application context failed during creation\n";
    std::cerr.flush();
    std::_Exit(101);
  }

  open_url_scope.bind(config::permission_authority(**built));
  auto status = builder.run(std::move(**built));
  if (!status) {
    std::cerr << "error while running panelwright application: " << status.error() << "\n";
    return 101;
  }
  // Nothing is saved at exit: every change was written by the command that
  // made it. Ending here avoids tearing down worker threads that may still
  // run detached tasks.
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace panelwright
