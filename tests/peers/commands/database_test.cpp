// The nine database commands end to end: through the invoke entry, on a real
// SQLite file made by the real database set-up.

#include "tests/support/invoke/fresh_store.hpp"
#include "tests/support/invoke/invoke_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace panelwright;
using test_support::invoke_and_wait;
using test_support::invoke_json;
using test_support::rejected;

namespace {

const std::string kPlateFields =
    R"("name":"Hall","host":"192.0.2.7","size_name":"480x320","hasp_theme":"dark","primary_color":"#ff9900",)"
    R"("secondary_color":"#00ccff","user":"admin","pass":"s3cret","width":480,"height":320,"ftp_user":"fu",)"
    R"("ftp_pass":"fp","font_sizes":"[12,16]")";

// The plate as the page sends it (keys in any order; an id the store ignores).
std::string plate_arg(const std::string& name) {
  std::string fields = kPlateFields;
  fields.replace(fields.find("Hall"), 4, name);
  return R"({"id":99,)" + fields + "}";
}

// The plate as get_plates_command writes it: fields in declaration order.
std::string plate_json(int id, const std::string& name) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name +
         R"(","host":"192.0.2.7","size_name":"480x320","hasp_theme":"dark","primary_color":"#ff9900",)"
         R"("secondary_color":"#00ccff","user":"admin","pass":"s3cret","width":480,"height":320,"ftp_user":"fu",)"
         R"("ftp_pass":"fp","font_sizes":"[12,16]"})";
}

void expect_ok(const ipc::Answer& answer, const std::string& json) {
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, json);
}

}  // namespace

TEST(DatabaseCommands, PlatesRoundTrip) {
  auto store = test_support::fresh_store();
  auto state = store->state;
  expect_ok(invoke_json("get_plates_command", "{}", state), "[]");
  expect_ok(invoke_json("add_plate_command", R"({"plate":)" + plate_arg("Hall") + "}", state), "null");
  expect_ok(invoke_json("add_plate_command", R"({"plate":)" + plate_arg("Attic") + "}", state), "null");
  const std::string both = "[" + plate_json(1, "Hall") + "," + plate_json(2, "Attic") + "]";
  // get_plates_command reads no argument, so any payload does.
  expect_ok(invoke_and_wait("get_plates_command", json::Bytes{0xff, 0x00}, state), both);
  expect_ok(invoke_json("get_plates_command", R"([1,"x"])", state), both);
  expect_ok(invoke_json("get_plates_command", "null", state), both);

  expect_ok(invoke_json("update_plate_command", R"({"id":2,"plate":)" + plate_arg("Loft") + "}", state), "null");
  expect_ok(invoke_json("update_plate_command", R"({"id":77,"plate":)" + plate_arg("Nowhere") + "}", state), "null");
  expect_ok(invoke_json("delete_plate_command", R"({"id":1})", state), "null");
  // The body's own error text reaches the page unchanged.
  auto absent = invoke_json("delete_plate_command", R"({"id":1})", state);
  EXPECT_FALSE(absent.ok);
  EXPECT_EQ(absent.json, rejected("Plate not found"));
  expect_ok(invoke_json("get_plates_command", "{}", state), "[" + plate_json(2, "Loft") + "]");
}

TEST(DatabaseCommands, SettingsRoundTrip) {
  auto store = test_support::fresh_store();
  auto state = store->state;
  auto get = [&](const std::string& key, const std::string& default_value) {
    json::Value args = {{"key", key}, {"value", default_value}, {"category", "ui"}};
    return invoke_and_wait("get_setting_default_command", args, state);
  };
  // The default is stored and given back as JSON text, keys in ascending order.
  expect_ok(get("layout", R"({"b":1,"a":[true,null]})"), json::quoted(R"({"a":[true,null],"b":1})"));
  expect_ok(get("layout", "other"), json::quoted(R"({"a":[true,null],"b":1})"));
  // A value that is not JSON comes back as a quoted JSON string.
  expect_ok(get("title", "not json"), json::quoted(R"("not json")"));

  expect_ok(invoke_json("add_setting_command", R"({"setting":{"key":"k","value":"1","category":"a"}})", state), "null");
  expect_ok(invoke_json("add_setting_command", R"({"setting":["k","2","b"]})", state), "null");
  expect_ok(invoke_json("set_setting_command", R"({"setting":{"key":"k","value":"3","category":"a"}})", state), "null");
  auto in = [&](const std::string& category) {
    json::Value args = {{"key", "k"}, {"value", "0"}, {"category", category}};
    return invoke_and_wait("get_setting_default_command", args, state);
  };
  expect_ok(in("a"), json::quoted("3"));
  expect_ok(in("b"), json::quoted("2"));
  expect_ok(invoke_json("update_setting_command", R"({"settingKey":"k","newValue":"\"v\""})", state), "null");
  expect_ok(in("a"), json::quoted(R"("v")"));
  expect_ok(in("b"), json::quoted(R"("v")"));
  expect_ok(invoke_json("delete_setting_command", R"({"settingKey":"k"})", state), "null");
  expect_ok(invoke_json("delete_setting_command", R"({"settingKey":"never stored"})", state), "null");
  expect_ok(in("a"), json::quoted("0"));
}

TEST(DatabaseCommands, BodyErrorsReachThePageUnchanged) {
  auto store = test_support::fresh_store();
  auto state = store->state;
  const std::string setting = R"({"setting":{"key":"k","value":"1","category":"a"}})";
  expect_ok(invoke_json("add_setting_command", setting, state), "null");
  // The same key and category twice breaks the settings table's uniqueness.
  auto again = invoke_json("add_setting_command", setting, state);
  EXPECT_FALSE(again.ok);
  auto text = json::parse(again.json);
  ASSERT_TRUE(text && text->is_string()) << again.json;
  EXPECT_EQ(text->get<std::string>().rfind("Failed to add setting: ", 0), 0u) << again.json;
  // An argument error leaves the store untouched.
  auto refused = invoke_json("add_plate_command", R"({"plate":{"name":"half"}})", state);
  EXPECT_EQ(refused.json, rejected("invalid args `plate` for command `add_plate_command`: missing field `host`"));
  expect_ok(invoke_json("get_plates_command", "{}", state), "[]");
}
