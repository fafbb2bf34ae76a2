// Many calls of different commands at once, made from several threads: every
// call is answered exactly once, with its own outcome, in whatever order the
// tasks finish.

#include "src/router.hpp"
#include "tests/support/invoke/fresh_store.hpp"
#include "tests/support/invoke/invoke_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace panelwright;
using test_support::invoke_json;
using test_support::make_call;
using test_support::rejected;

namespace {

// One call and the answer it must get: ok is the expected flag, and json is the exact answer text.
struct Expected {
  std::string command;
  json::Value args;
  bool ok;
  std::string json;  // empty: only the kind of answer is checked
};

// The plate fields after the name, shared so that the added plates differ only by name.
const std::string kPlateTail =
    R"("host":"h","size_name":"s","hasp_theme":"t","primary_color":"c1","secondary_color":"c2","user":"u",)"
    R"("pass":"p","width":1,"height":2,"ftp_user":"fu","ftp_pass":"fp","font_sizes":"[]")";

// i % 7 chooses the kind of call, so 200 calls cycle through successes and rejections; for example
// i = 9 adds "plate9" and i = 10 calls the unknown "Nope_10".
Expected call_number(int i) {
  const std::string n = std::to_string(i);
  switch (i % 7) {
    case 0:
      return {"greet", {{"name", "n" + n}}, true, json::quoted("Hello, n" + n + std::string(kGreetingClosing))};
    case 1:
      // Each key is unique to its i, so the default given is stored and returned as JSON text.
      return {"get_setting_default_command",
              {{"key", "k" + n}, {"value", R"({"i":)" + n + "}"}, {"category", "mix"}},
              true,
              json::quoted(R"({"i":)" + n + "}")};
    case 2:
      return {"add_plate_command", *json::parse(R"({"plate":{"name":"plate)" + n + "\"," + kPlateTail + "}}"), true,
              "null"};
    case 3:
      return {"Nope_" + n, json::Value::object(), false, rejected("Command Nope_" + n + " not found")};
    case 4:
      // A string id where an integer is required is refused before the body runs.
      return {"delete_plate_command",
              {{"id", "x" + n}},
              false,
              rejected("invalid args `id` for command `delete_plate_command`: invalid type: string \"x" + n +
                       "\", expected i64")};
    case 5:
      return {
          "set_setting_command", {{"setting", {{"key", "s" + n}, {"value", n}, {"category", "mix"}}}}, true, "null"};
    default:
      // The plates seen depend on how far the concurrent adds have got, so only the kind of answer
      // is checked.
      return {"get_plates_command", json::Value::object(), true, ""};
  }
}

}  // namespace

TEST(MixedCalls, TwoHundredAtOnceEachAnsweredOnceWithItsOwnOutcome) {
  auto store = test_support::fresh_store();
  // Four threads split the 200 calls by stride: thread t sends t, t+4, t+8 and so on, so each call
  // is sent by exactly one thread.
  constexpr int kCalls = 200;
  constexpr int kThreads = 4;
  std::vector<Expected> expected;
  std::vector<test_support::PendingCall> calls;
  for (int i = 0; i < kCalls; ++i) {
    expected.push_back(call_number(i));
    // Every call is prepared before any thread starts, so the threads only index a vector that no
    // longer grows.
    calls.push_back(make_call(expected.back().command, expected.back().args, store->state));
  }
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      // Each request is moved into invoke, so it is sent once.
      for (int i = t; i < kCalls; i += kThreads) invoke(std::move(calls[i].request));
    });
  }
  for (auto& c : callers) c.join();

  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(expected[i].command + " #" + std::to_string(i));
    // Answers are collected only after all senders have joined; wait yields nothing if no answer
    // came, which the assert stops on.
    auto answer = calls[i].received->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, expected[i].ok) << answer->json;
    if (!expected[i].json.empty()) {
      EXPECT_EQ(answer->json, expected[i].json);
    } else {
      EXPECT_EQ(answer->json.front(), '[') << answer->json;
    }
  }
  // No late second answer for any call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i].received->answers, 1) << i;

  // Nothing that the concurrent calls wrote was lost.
  auto plates = json::parse(invoke_json("get_plates_command", "{}", store->state).json);
  ASSERT_TRUE(plates && plates->is_array());
  std::size_t adds = 0;
  // Counts the calls of kind 2: i = 2, 9, …, 198, which is 29 plates.
  for (int i = 0; i < kCalls; ++i) adds += i % 7 == 2 ? 1 : 0;
  EXPECT_EQ(plates->size(), adds);
  // Calls i = 5, 12, … stored setting s<i> with value i; reading it with the default "none" must
  // give back the stored value.
  for (int i = 5; i < kCalls; i += 7) {
    json::Value args = {{"key", "s" + std::to_string(i)}, {"value", "none"}, {"category", "mix"}};
    EXPECT_EQ(test_support::invoke_and_wait("get_setting_default_command", args, store->state).json,
              json::quoted(std::to_string(i)));
  }
}
