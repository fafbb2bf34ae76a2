// The command interface through its invoke entry: routing by name, greet, and
// every argument failure of the sixteen command tasks (no body runs for these).

#include "src/command_tasks.hpp"
#include "src/router.hpp"
#include "tests/support/invoke/fresh_store.hpp"
#include "tests/support/invoke/invoke_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace panelwright;
using test_support::invoke_and_wait;
using test_support::invoke_json;
using test_support::make_call;
using test_support::rejected;

namespace {

// A real pool, so that the database commands get as far as their arguments.
std::shared_ptr<ipc::AppState> state_with_pool() {
  // The function-local static builds one store on first use and keeps it, with its pool, for the
  // rest of the process; every test that asks shares it.
  static auto store = test_support::fresh_store();
  return store->state;
}

// Builds the full rejection text for one bad argument, naming the key and the command in backticks
// before the detail.
std::string invalid(const std::string& command, const std::string& key, const std::string& detail) {
  return rejected("invalid args `" + key + "` for command `" + command + "`: " + detail);
}
// The detail for an absent key repeats command and key without backticks, e.g.
// missing("delete_plate_command", "id") ends in "command delete_plate_command missing required key
// id".
std::string missing(const std::string& command, const std::string& key) {
  return invalid(command, key, "command " + command + " missing required key " + key);
}

// A complete plate object, the valid value of the plate argument; a plate with fields left out is
// refused with "missing field", as an edge case below shows.
const std::string kPlate =
    R"({"name":"p","host":"h","size_name":"s","hasp_theme":"t","primary_color":"c1","secondary_color":"c2",)"
    R"("user":"u","pass":"pw","width":480,"height":320,"ftp_user":"fu","ftp_pass":"fp","font_sizes":"12"})";
const std::string kSetting = R"({"key":"k","value":"v","category":"c"})";
const std::string kFtpArgs = R"({"ftphost":"127.0.0.1","ftpport":21,"ftpuser":"u","ftppassword":"p","timeout":5})";
const std::string kApiArgs = R"({"host":"127.0.0.1","port":80,"user":"u","pass":"p","context":"info"})";

// One argument of a command: its key, a valid value, a refused value with the
// description of what was expected (empty when every value is accepted).
struct ArgCase {
  std::string key;
  std::string valid;
  std::string refused;
  // Left empty together with refused where no value is refused, as for the payload of
  // api_post_command.
  std::string refused_detail;
};

struct CommandCase {
  std::string name;
  // True for the commands that need the database pool; those are refused before their arguments
  // are read when the state has no pool.
  bool database;
  std::vector<ArgCase> args;
};

// The two string kinds differ only in the wording of the refusal: "a string" versus "a borrowed
// string".
ArgCase text(const std::string& key) { return {key, R"("x")", "5", "invalid type: integer `5`, expected a string"}; }
ArgCase borrowed(const std::string& key) {
  return {key, R"("x")", "true", "invalid type: boolean `true`, expected a borrowed string"};
}
// 5.0 is refused even though it is a whole number: a floating point literal is not accepted for
// i64.
ArgCase id() { return {"id", "1", "5.0", "invalid type: floating point `5.0`, expected i64"}; }
ArgCase plate() { return {"plate", kPlate, R"("p")", "invalid type: string \"p\", expected struct Plate"}; }
// An empty array is read as a struct given by position, so the refusal speaks of its length rather
// than its type.
ArgCase setting() { return {"setting", kSetting, "[]", "invalid length 0, expected struct Setting with 3 elements"}; }
ArgCase ftp_args() { return {"connArgs", kFtpArgs, "null", "invalid type: null, expected struct FtpConnectionArgs"}; }
ArgCase api_args() {
  return {"connArgs", kApiArgs, "7", "invalid type: integer `7`, expected struct ApiConnectionArgs"};
}

// Arguments are listed in the order the command reads them, which the first-and-last cases below
// rely on.
const std::vector<CommandCase>& commands() {
  static const std::vector<CommandCase> table = {
      {"add_plate_command", true, {plate()}},
      {"update_plate_command", true, {id(), plate()}},
      {"delete_plate_command", true, {id()}},
      {"get_plates_command", true, {}},
      {"add_setting_command", true, {setting()}},
      {"set_setting_command", true, {setting()}},
      {"update_setting_command", true, {text("settingKey"), text("newValue")}},
      {"delete_setting_command", true, {text("settingKey")}},
      {"get_setting_default_command", true, {borrowed("key"), borrowed("value"), borrowed("category")}},
      {"ftp_list_files_command", false, {ftp_args(), text("path")}},
      {"ftp_upload_file_command", false, {ftp_args(), text("path"), text("filename"), text("base64data")}},
      {"ftp_delete_file_command", false, {ftp_args(), text("path"), text("filename")}},
      {"ftp_download_file_command", false, {ftp_args(), text("path"), text("filename")}},
      {"api_get_command", false, {api_args()}},
      {"api_post_command", false, {api_args(), {"payload", "null", "", ""}}},
      {"hass_fetch_entities_command", false, {text("hassurl"), text("token")}},
  };
  return table;
}

// An arguments object holding `args` with their valid values, except that the
// argument at `refuse` gets its refused value and the one at `drop` is left out.
std::string object_of(const std::vector<ArgCase>& args, std::size_t refuse, std::size_t drop) {
  std::string out = "{";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Passing kNone for drop or refuse disables it, since no index reaches SIZE_MAX. Example: args
    // {id, plate} with refuse 0 and drop 1 give {"id":5.0}.
    if (i == drop) continue;
    // A size above 1 means a member already follows the brace, so a comma is needed.
    if (out.size() > 1) out += ",";
    out += "\"" + args[i].key + "\":" + (i == refuse ? args[i].refused : args[i].valid);
  }
  return out + "}";
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

TEST(Router, UnknownNamesAreRejectedAtOnce) {
  // Near misses of real names, by case, surrounding whitespace, truncation, a trailing extra
  // character, an embedded NUL or a plugin-style name; none of them may match.
  const std::vector<std::string> names = {
      "",
      "gree",
      "Greet",
      "greet ",
      " greet",
      "GREET",
      "get_plates_comman",
      "get_plates_commandX",
      "Get_plates_command",
      "add_plate_command\n",
      std::string(40, 'a'),
      std::string(21, 'a'),
      std::string(24, 'a'),
      std::string(26, 'a'),
      std::string("greet\0", 6),
      "plugin:mqtt|connect",
  };
  for (const auto& name : names) {
    auto call = make_call(name, json::Value::object(), std::make_shared<ipc::AppState>());
    // route_command hands back the request it does not claim, still unanswered, so the caller can
    // reject it itself.
    auto unclaimed = route_command(std::move(call.request));
    ASSERT_TRUE(unclaimed) << name;
    EXPECT_EQ(unclaimed->command, name);
    EXPECT_FALSE(unclaimed->responder.answered()) << "router answered " << name;
    ipc::reject_command_not_found(unclaimed->responder, name);
    // A zero timeout shows the rejection was delivered during reject_command_not_found.
    auto answer = call.received->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, rejected("Command " + name + " not found"));
    // Through the invoke entry the same rejection is already there when it returns, even with a
    // null state.
    auto through_entry = invoke_and_wait(name, json::Value::object(), nullptr, std::chrono::milliseconds(0));
    EXPECT_EQ(through_entry.json, rejected("Command " + name + " not found"));
  }
}

TEST(Router, EveryCommandNameIsHandled) {
  auto state = std::make_shared<ipc::AppState>();
  std::vector<std::string> names = {"greet"};
  for (const auto& c : commands()) names.push_back(c.name);
  for (const auto& name : names) {
    auto call = make_call(name, json::Value::object(), state);
    // A claimed request comes back as an empty optional; the command then answers with anything
    // but the not-found text.
    EXPECT_FALSE(route_command(std::move(call.request)).has_value()) << name << " was given back";
    auto answer = call.received->wait();
    ASSERT_TRUE(answer) << name;
    EXPECT_NE(answer->json, rejected("Command " + name + " not found"));
  }
}

TEST(Router, GreetIsAnsweredOnTheCallingThreadBeforeInvokeReturns) {
  struct Case {
    std::string args;
    bool ok;
    std::string json;
  };
  const std::string closing(kGreetingClosing);
  // Unknown keys such as extra are ignored, JSON escapes are decoded before greeting, and an array
  // payload is not read by position, so it counts as a missing name.
  const std::vector<Case> cases = {
      {R"({"name":"Ann"})", true, json::quoted("Hello, Ann" + closing)},
      {R"({"name":""})", true, json::quoted("Hello, " + closing)},
      {R"({"name":"a\"b\\c\u00e9 \ud83d\ude00","extra":1})", true,
       json::quoted("Hello, a\"b\\c\xc3\xa9 \xf0\x9f\x98\x80" + closing)},
      {R"({"name":5})", false,
       rejected("invalid args `name` for command `greet`: invalid type: integer `5`, expected a borrowed string")},
      {R"({})", false, rejected("invalid args `name` for command `greet`: command greet missing required key name")},
      {R"(["Ann"])", false,
       rejected("invalid args `name` for command `greet`: command greet missing required key name")},
  };
  for (const auto& c : cases) {
    auto call = make_call("greet", json::Payload(*json::parse(c.args)), nullptr);
    invoke(std::move(call.request));
    // The zero wait and the recorded thread together show greet answers synchronously, inside
    // invoke, on the caller's thread.
    auto answer = call.received->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer) << c.args;
    EXPECT_EQ(call.received->thread, std::this_thread::get_id());
    EXPECT_EQ(answer->ok, c.ok) << c.args;
    EXPECT_EQ(answer->json, c.json);
  }
  // A bytes payload has no keys, so greet refuses it with its own message; answers being 1 shows
  // exactly one reply was sent.
  auto bytes = make_call("greet", json::Bytes{1, 2, 3}, nullptr);
  invoke(std::move(bytes.request));
  EXPECT_EQ(bytes.received->wait(std::chrono::milliseconds(0))->json,
            rejected("invalid args `name` for command `greet`: command greet expected a value for key name but the "
                     "IPC call used a bytes payload"));
  EXPECT_EQ(bytes.received->answers, 1);
}

TEST(CommandTasks, ArgumentErrorsOfEveryCommand) {
  auto state = state_with_pool();
  for (const auto& c : commands()) {
    SCOPED_TRACE(c.name);
    // get_plates_command takes no arguments, so it has no argument errors to test.
    if (c.args.empty()) continue;
    const auto& first = c.args.front();
    const auto& last = c.args.back();
    struct Case {
      json::Payload payload;
      std::string expected;
    };
    // Any payload that is not an object, whether an array, a string or null, reports the first key
    // as missing.
    std::vector<Case> cases = {
        {*json::parse("{}"), missing(c.name, first.key)},
        {*json::parse(R"(["x", 1])"), missing(c.name, first.key)},
        {*json::parse(R"("args")"), missing(c.name, first.key)},
        {*json::parse("null"), missing(c.name, first.key)},
        {json::Bytes{'{', '}'}, invalid(c.name, first.key,
                                        "command " + c.name + " expected a value for key " + first.key +
                                            " but the IPC call used a bytes payload")},
        // The last argument missing: every argument before it was taken.
        {*json::parse(object_of(c.args, kNone, c.args.size() - 1)), missing(c.name, last.key)},
    };
    // Each refusal is built with the other arguments valid, so only the refused key can be blamed.
    if (!first.refused.empty()) {
      cases.push_back({*json::parse(object_of(c.args, 0, kNone)), invalid(c.name, first.key, first.refused_detail)});
      // Of two bad arguments only the first is reported.
      if (c.args.size() > 1) {
        // With the first argument refused and the last dropped, the first error wins: arguments
        // are read in order and reading stops at the first failure.
        cases.push_back(
            {*json::parse(object_of(c.args, 0, c.args.size() - 1)), invalid(c.name, first.key, first.refused_detail)});
      }
    }
    // A refused last argument after valid earlier ones shows every earlier argument was accepted
    // before it.
    if (c.args.size() > 1 && !last.refused.empty()) {
      cases.push_back(
          {*json::parse(object_of(c.args, c.args.size() - 1, kNone)), invalid(c.name, last.key, last.refused_detail)});
    }
    for (auto& k : cases) {
      auto answer = invoke_and_wait(c.name, std::move(k.payload), state);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, k.expected);
    }
  }
}

TEST(CommandTasks, ArgumentValueEdgeCases) {
  auto state = state_with_pool();
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  // 9223372036854775808 is 2^63, one past the largest i64, so it is a value error rather than a
  // type error; 65536 is one past the largest u16 in the same way. A quoted "3" stays a string and
  // is not converted.
  const std::vector<Case> cases = {
      {"update_plate_command", R"({"id":5.0})",
       "invalid args `id` for command `update_plate_command`: invalid type: floating point `5.0`, expected i64"},
      {"update_plate_command", R"({})",
       "invalid args `id` for command `update_plate_command`: command update_plate_command missing required key id"},
      {"delete_plate_command", R"({"id":null})",
       "invalid args `id` for command `delete_plate_command`: invalid type: null, expected i64"},
      {"delete_plate_command", R"({"id":9223372036854775808})",
       "invalid args `id` for command `delete_plate_command`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"delete_plate_command", R"({"id":"3"})",
       "invalid args `id` for command `delete_plate_command`: invalid type: string \"3\", expected i64"},
      {"get_setting_default_command", R"({"key":7})",
       "invalid args `key` for command `get_setting_default_command`: invalid type: integer `7`, expected a "
       "borrowed string"},
      {"update_setting_command", R"({"settingKey":"k"})",
       "invalid args `newValue` for command `update_setting_command`: command update_setting_command missing "
       "required key newValue"},
      {"api_post_command", R"({"connArgs":)" + kApiArgs + "}",
       "invalid args `payload` for command `api_post_command`: command api_post_command missing required key "
       "payload"},
      {"add_plate_command", R"({"plate":{"name":"p"}})",
       "invalid args `plate` for command `add_plate_command`: missing field `host`"},
      {"ftp_list_files_command",
       R"({"connArgs":{"ftphost":"h","ftpport":65536,"ftpuser":"u","ftppassword":"p","timeout":1},"path":"/"})",
       "invalid args `connArgs` for command `ftp_list_files_command`: invalid value: integer `65536`, expected u16"},
  };
  for (const auto& c : cases) {
    auto answer = invoke_json(c.command, c.args, state);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.json, rejected(c.expected)) << c.command << " " << c.args;
  }
}

// A default state without a pool and a null state pointer are both refused with the not-managed
// text even though "{}" lacks every argument, so the state check comes before the arguments.
TEST(CommandTasks, DatabaseCommandsWithoutPoolAreRejectedBeforeTheirArguments) {
  for (const auto& state : {std::make_shared<ipc::AppState>(), std::shared_ptr<ipc::AppState>()}) {
    for (const auto& c : commands()) {
      if (!c.database) continue;
      auto answer = invoke_json(c.name, "{}", state);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, rejected(state_not_managed_text(c.name)));
      EXPECT_NE(answer.json.find("`state`"), std::string::npos);
    }
  }
}

TEST(CommandTasks, AnsweredFromARuntimeWorkerNotTheCaller) {
  auto call = make_call("get_plates_command", json::Value::object(), std::make_shared<ipc::AppState>());
  invoke(std::move(call.request));
  auto answer = call.received->wait();
  ASSERT_TRUE(answer);
  // Unlike greet, the answer comes from another thread, and exactly once.
  EXPECT_NE(call.received->thread, std::this_thread::get_id());
  EXPECT_EQ(call.received->answers, 1);
}

namespace {

// The sleep makes the body suspend first, so the exception is thrown after resumption inside the
// runtime rather than during the spawn call.
runtime::Task<CommandOutcome> throwing_body(bool standard) {
  co_await runtime::sleep_for(std::chrono::milliseconds(1));
  if (standard) throw std::runtime_error("disk on fire");
  // An exception not derived from std::exception carries no message, so the answer has no detail
  // after "unexpectedly".
  throw 42;
}

}  // namespace

TEST(CommandTasks, AFaultInsideABodyIsAnsweredWithAnError) {
  struct Case {
    bool standard;
    std::string expected;
  };
  for (const auto& c : {Case{true, "Command add_plate_command failed unexpectedly: disk on fire"},
                        Case{false, "Command add_plate_command failed unexpectedly"}}) {
    auto call = make_call("add_plate_command", json::Value::object(), nullptr);
    // answer_guarded turns an escaped exception into an error answer; for a std::exception its
    // what() text follows a colon.
    runtime::spawn(answer_guarded("add_plate_command", throwing_body(c.standard), call.request.responder));
    // Clearing the test's responder leaves the answering to the spawned task; answers equal to 1
    // shows the fault produced a single reply.
    call.request.responder = ipc::Responder();
    auto answer = call.received->wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, rejected(c.expected));
    EXPECT_EQ(call.received->answers, 1);
  }
}
