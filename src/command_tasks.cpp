/*
 * Maps each page command's name to a task that reads its JSON arguments, awaits its database or
 * service body and turns the result into the JSON text the call resolves with. A caller finds the
 * row with find_command_task. command_task then runs the row's adapter with a Call that points at
 * the request, and answer_guarded awaits that work, turns exceptions into errors and either
 * resolves or rejects the responder. Database rows fetch the DatabasePool from the request's state
 * before reading any argument; service rows skip that step.
 */
#include "src/command_tasks.hpp"

#include "platform/ipc/args.hpp"
#include "src/db/commands.hpp"
#include "src/db/db.hpp"
#include "src/records.hpp"
#include "src/services/commands.hpp"

#include <algorithm>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace panelwright {
namespace {

using Outcome = CommandOutcome;

// ---- Turning a body's outcome into the answer --------------------------------

Outcome written(const json::Value& value) {
  auto text = json::write(value);
  if (!text) return std::unexpected("JSON error: " + text.error());
  return std::move(*text);
}

// The overload is chosen by the body's return type. An error passes through unchanged, and a void
// success answers with JSON null.
Outcome answer_of(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::string("null");
}
// A string result is answered as a quoted JSON string, not as raw JSON text.
Outcome answer_of(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json::quoted(*r);
}
Outcome answer_of(std::expected<std::vector<Plate>, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return plates_to_json(*r);
}
// FtpEntryText already carries its JSON, so that text is returned as it is.
Outcome answer_of(std::expected<services::FtpEntryText, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->json);
}
Outcome answer_of(std::expected<std::vector<services::FtpFileEntry>, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return services::ftp_entries_to_json(*r);
}
Outcome answer_of(json::Value r) { return written(r); }
Outcome answer_of(std::expected<json::Value, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return written(*r);
}

// ---- Taking values -----------------------------------------------------------

// One argument: its key and the reader of its kind.
template <class Read>
struct Arg {
  std::string_view key;
  Read read;
};

// The type a reader yields: readers return an expected, and this is its value type, e.g. a reader
// that returns expected<int64_t, string> yields int64_t.
template <class Read>
using ArgValue = typename std::invoke_result_t<Read&, const json::Value&>::value_type;

// What a row's adapter needs of the call.
struct Call {
  std::string_view command;
  // Borrowed: command_task keeps the request alive in its own frame while the adapter runs.
  const ipc::InvokeRequest* request;
};

// Takes every argument in order; the first that fails ends the taking with its
// error text and the later ones are not read.
template <class... Reads>
std::expected<std::tuple<ArgValue<Reads>...>, std::string> take_all(const Call& call, const Arg<Reads>&... args) {
  // Built default-constructed and then filled slot by slot, so every argument's value type must be
  // default constructible.
  std::tuple<ArgValue<Reads>...> values;
  std::optional<std::string> failure;
  auto take_one = [&](const auto& arg, auto& slot) {
    auto taken = take_argument(call.command, arg.key, call.request->payload, arg.read);
    if (!taken) {
      failure = std::move(taken.error());
      return false;
    }
    slot = std::move(*taken);
    return true;
  };
  // The && fold short-circuits: once take_one returns false, later arguments are never read. With
  // "id" then "plate", a bad "id" leaves "plate" unread.
  [&]<std::size_t... I>(std::index_sequence<I...>) { (void)(true && ... && take_one(args, std::get<I>(values))); }
  (std::index_sequence_for<Reads...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return values;
}

// A database command: the pool first, then the arguments, then the body.
template <class Body, class... Reads>
runtime::Task<Outcome> with_pool(Call call, Body body, Arg<Reads>... args) {
  const auto& state = call.request->context.state;
  // A missing state and a state without a DatabasePool both reject the call, before any argument
  // is read.
  std::shared_ptr<db::DatabasePool> pool = state ? state->get<db::DatabasePool>() : nullptr;
  if (!pool) co_return std::unexpected(state_not_managed_text(call.command));
  auto values = take_all(call, args...);
  if (!values) co_return std::unexpected(std::move(values.error()));
  // The body gets the pool as const and the arguments moved out of the tuple; the answer_of
  // overload that matches its awaited result builds the answer.
  co_return answer_of(
      co_await std::apply([&](auto&... v) { return body(std::as_const(*pool), std::move(v)...); }, *values));
}

// A service command: the arguments, then the body.
template <class Body, class... Reads>
runtime::Task<Outcome> without_pool(Call call, Body body, Arg<Reads>... args) {
  auto values = take_all(call, args...);
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return answer_of(co_await std::apply([&](auto&... v) { return body(std::move(v)...); }, *values));
}

}  // namespace

// A plain function pointer rather than a std::function keeps the table constexpr; the captureless
// lambdas below convert to it.
struct CommandTask {
  std::string_view name;
  runtime::Task<Outcome> (*run)(Call call);
};

namespace {

// The commands, with their arguments in the order in which they are taken.
constexpr CommandTask kCommandTasks[] = {
    {"api_get_command",
     [](Call c) {
       return without_pool(c, services::api_get, Arg{"connArgs", read_api_connection_args});
     }},
    {"api_post_command",
     [](Call c) {
       return without_pool(c, services::api_post, Arg{"connArgs", read_api_connection_args}, Arg{"payload", read_any});
     }},
    {"add_plate_command",
     [](Call c) {
       return with_pool(c, db::add_plate, Arg{"plate", read_plate});
     }},
    {"get_plates_command", [](Call c) { return with_pool(c, db::get_plates); }},
    {"add_setting_command",
     [](Call c) {
       return with_pool(c, db::add_setting, Arg{"setting", read_setting});
     }},
    {"set_setting_command",
     [](Call c) {
       return with_pool(c, db::set_setting, Arg{"setting", read_setting});
     }},
    {"update_plate_command",
     [](Call c) {
       // Arguments are taken in the listed order, so a bad "id" is reported even when "plate" is
       // also bad.
       return with_pool(c, db::update_plate, Arg{"id", read_i64}, Arg{"plate", read_plate});
     }},
    {"delete_plate_command",
     [](Call c) {
       return with_pool(c, db::delete_plate, Arg{"id", read_i64});
     }},
    {"ftp_list_files_command",
     [](Call c) {
       return without_pool(c, services::ftp_list_files, Arg{"connArgs", read_ftp_connection_args},
                           Arg{"path", read_string});
     }},
    {"update_setting_command",
     [](Call c) {
       return with_pool(c, db::update_setting, Arg{"settingKey", read_string}, Arg{"newValue", read_string});
     }},
    {"delete_setting_command",
     [](Call c) {
       return with_pool(c, db::delete_setting, Arg{"settingKey", read_string});
     }},
    {"ftp_upload_file_command",
     [](Call c) {
       return without_pool(c, services::ftp_upload_file, Arg{"connArgs", read_ftp_connection_args},
                           Arg{"path", read_string}, Arg{"filename", read_string}, Arg{"base64data", read_string});
     }},
    {"ftp_delete_file_command",
     [](Call c) {
       return without_pool(c, services::ftp_delete_file, Arg{"connArgs", read_ftp_connection_args},
                           Arg{"path", read_string}, Arg{"filename", read_string});
     }},
    {"ftp_download_file_command",
     [](Call c) {
       return without_pool(c, services::ftp_download_file, Arg{"connArgs", read_ftp_connection_args},
                           Arg{"path", read_string}, Arg{"filename", read_string});
     }},
    {"hass_fetch_entities_command",
     [](Call c) {
       return without_pool(c, services::hass_fetch_entities, Arg{"hassurl", read_string}, Arg{"token", read_string});
     }},
    {"get_setting_default_command",
     [](Call c) {
       return with_pool(c, db::get_setting_default, Arg{"key", read_borrowed_string},
                        Arg{"value", read_borrowed_string}, Arg{"category", read_borrowed_string});
     }},
};

// The byte lengths of the shortest and the longest name in the table: no
// other name needs to be compared.
struct NameLengths {
  std::size_t shortest;
  std::size_t longest;
};
// Evaluated at compile time. With these rows the shortest name is "api_get_command" (15 bytes) and
// the longest is 27 bytes.
constexpr NameLengths kNameLengths = [] {
  NameLengths lengths{kCommandTasks[0].name.size(), kCommandTasks[0].name.size()};
  for (const auto& row : kCommandTasks) {
    lengths.shortest = std::min(lengths.shortest, row.name.size());
    lengths.longest = std::max(lengths.longest, row.name.size());
  }
  return lengths;
}();

// A second row with a name could never be reached.
constexpr bool names_are_unique() {
  // Quadratic, but it runs only during compilation, through the static_assert below.
  for (std::size_t i = 0; i < std::size(kCommandTasks); ++i)
    for (std::size_t j = i + 1; j < std::size(kCommandTasks); ++j)
      if (kCommandTasks[i].name == kCommandTasks[j].name) return false;
  return true;
}
static_assert(names_are_unique(), "two rows of the command table have one name");

// An empty `what` (from a non-standard exception) leaves just "Command X failed unexpectedly",
// with no colon.
std::string fault_text(std::string_view command, std::string_view what) {
  std::string text = "Command ";
  text += command;
  text += " failed unexpectedly";
  if (!what.empty()) {
    text += ": ";
    text += what;
  }
  return text;
}

}  // namespace

const CommandTask* find_command_task(std::string_view name) {
  // Names outside the table's length range are rejected without a scan; inside it, the linear scan
  // compares sizes before contents.
  if (name.size() < kNameLengths.shortest || name.size() > kNameLengths.longest) return nullptr;
  for (const auto& row : kCommandTasks) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

std::string_view command_task_name(const CommandTask& command) { return command.name; }

std::string state_not_managed_text(std::string_view command) {
  return ipc::invalid_args_text(command, "state", "no DatabasePool is managed in the application state");
}

runtime::Task<void> answer_guarded(std::string_view command, runtime::Task<CommandOutcome> work,
                                   ipc::Responder responder) {
  Outcome outcome;
  try {
    // Any exception from the adapter, including one thrown while reading arguments, becomes a
    // rejection instead of leaving the task.
    outcome = co_await std::move(work);
  } catch (const std::exception& e) {
    outcome = std::unexpected(fault_text(command, e.what()));
  } catch (...) {
    outcome = std::unexpected(fault_text(command, {}));
  }
  // Exactly one of resolve or reject runs, and only after the work has finished or thrown.
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(outcome.error());
  }
}

// The Call carries the row's own name, so argument and state errors name the command that was
// found.
runtime::Task<void> command_task(const CommandTask& command, ipc::InvokeRequest request) {
  // `request` stays in this frame while the body runs: the adapter reads its
  // payload and state through the pointer.
  co_await answer_guarded(command.name, command.run(Call{command.name, &request}), request.responder);
}

}  // namespace panelwright
