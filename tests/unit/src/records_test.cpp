/*
 * Tests how a command's named argument is taken from a JSON payload and read into plate, setting
 * and connection records. The errors are compared as exact texts, always prefixed with the key and
 * the command. Plates are also written back to JSON, and the written form must read back to an
 * equal record.
 */
#include "src/records.hpp"

#include <gtest/gtest.h>

using namespace panelwright;

namespace {

// A failed parse fails the test but still returns an empty value, so the rest of the calling case
// runs.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Every required plate field except id, with no braces, so that cases can append extra fields
// after it.
const char* kPlateBody = R"("name":"p","host":"h","size_name":"s","hasp_theme":"t","primary_color":"c1",)"
                         R"("secondary_color":"c2","user":"u","pass":"pw","width":480,"height":320,)"
                         R"("ftp_user":"fu","ftp_pass":"fp","font_sizes":"12")";

// Wraps the body as {"plate":{...}}. `extra` must begin with a comma when it is not empty.
std::string plate_args(const std::string& extra) { return std::string(R"({"plate":{)") + kPlateBody + extra + "}}"; }

template <class Reader>
std::string error_of(const std::string& command, const std::string& key, const std::string& args, Reader r) {
  auto result = take_argument(command, key, json::Payload(parse(args)), r);
  return result ? std::string("<ok>") : result.error();
}

}  // namespace

TEST(Records, PlateObjectForm) {
  // The id is optional: an absent id and a null id both read as empty.
  auto p = take_argument("add_plate_command", "plate", json::Payload(parse(plate_args(""))), read_plate);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->id);
  EXPECT_EQ(p->name, "p");
  EXPECT_EQ(p->width, 480);
  auto with_null = take_argument("x", "plate", json::Payload(parse(plate_args(R"(,"id":null)"))), read_plate);
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->id);
  auto extra =
      take_argument("x", "plate", json::Payload(parse(plate_args(R"(,"id":-7,"zz":[{}],"Name":5)"))), read_plate);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->id, -7);
  // With a repeated key, the later value wins.
  auto repeated = read_plate(parse(std::string("{") + kPlateBody + R"(,"name":"later"})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->name, "later");
}

TEST(Records, ArgumentErrors) {
  struct Case {
    std::string args;
    std::string expected;
  };
  const std::string add = "invalid args `plate` for command `add_plate_command`: ";
  // A whole-number float such as 5.0 is still refused where an integer is expected. The i64 range
  // ends at 2^63 - 1 and the i32 range at ±2^31. The array form is read by position, so its first
  // element, "p", is checked as the id. A missing key and a top level that is not an object give
  // the same missing-key text.
  const std::vector<Case> plate_cases = {
      {plate_args(R"(,"id":5.0)"), add + "invalid type: floating point `5.0`, expected i64"},
      {plate_args(R"(,"id":9223372036854775808)"), add + "invalid value: integer `9223372036854775808`, expected i64"},
      {plate_args(R"(,"id":"1")"), add + "invalid type: string \"1\", expected i64"},
      {plate_args(R"(,"width":2147483648)"), add + "invalid value: integer `2147483648`, expected i32"},
      {plate_args(R"(,"width":-2147483649)"), add + "invalid value: integer `-2147483649`, expected i32"},
      {plate_args(R"(,"height":80.0)"), add + "invalid type: floating point `80.0`, expected i32"},
      // "Name" is passed over, so "name" is missing.
      {R"({"plate":{"Name":"p","host":"h"}})", add + "missing field `name`"},
      // A wrong value beats a missing field.
      {R"({"plate":{"width":"wide"}})", add + "invalid type: string \"wide\", expected i32"},
      {R"({"plate":{"font_sizes":"x"}})", add + "missing field `name`"},
      {R"({"plate":null})", add + "invalid type: null, expected struct Plate"},
      {R"({"plate":"x\"y"})", add + "invalid type: string \"x\\\"y\", expected struct Plate"},
      {R"({"plate":["p","h","s","t","c1","c2","u","pw",1,2,"fu","fp","12"]})",
       add + "invalid type: string \"p\", expected i64"},
      {R"({"other":1})", add + "command add_plate_command missing required key plate"},
      {R"([1])", add + "command add_plate_command missing required key plate"},
  };
  for (const auto& c : plate_cases) {
    EXPECT_EQ(error_of("add_plate_command", "plate", c.args, read_plate), c.expected) << c.args;
  }

  const std::string set = "invalid args `setting` for command `add_setting_command`: ";
  // The array form of a setting needs exactly three elements. Two or none gives "with 3 elements",
  // and four gives "fewer elements".
  const std::vector<Case> setting_cases = {
      {R"({"setting":{"category":5,"key":7}})", set + "invalid type: integer `5`, expected a string"},
      {R"({"setting":["a","b"]})", set + "invalid length 2, expected struct Setting with 3 elements"},
      {R"({"setting":["a","b","c",4]})", set + "invalid length 4, expected fewer elements in array"},
      {R"({"setting":[1,"b","c",4]})", set + "invalid type: integer `1`, expected a string"},
      {R"({"setting":[]})", set + "invalid length 0, expected struct Setting with 3 elements"},
      {R"({"setting":{"key":"k","value":"v"}})", set + "missing field `category`"},
  };
  for (const auto& c : setting_cases) {
    EXPECT_EQ(error_of("add_setting_command", "setting", c.args, read_setting), c.expected) << c.args;
  }

  const std::string ftp = "invalid args `connArgs` for command `ftp_list_files_command`: ";
  auto conn = [](const std::string& port, const std::string& timeout) {
    return R"({"connArgs":{"ftphost":"h","ftpport":)" + port + R"(,"ftpuser":"u","ftppassword":"p","timeout":)" +
           timeout + "}}";
  };
  // The u16 range is 0 to 65535. "-0" is read as the float -0.0, a 24-digit integer is read as a
  // float, and a null top level counts as the key missing.
  const std::vector<Case> ftp_cases = {
      {conn("70000", "1"), ftp + "invalid value: integer `70000`, expected u16"},
      {conn("-1", "1"), ftp + "invalid value: integer `-1`, expected u16"},
      {conn("21.0", "1"), ftp + "invalid type: floating point `21.0`, expected u16"},
      {conn("\"21\"", "1"), ftp + "invalid type: string \"21\", expected u16"},
      {conn("-0", "1"), ftp + "invalid type: floating point `-0.0`, expected u16"},
      {conn("21", "-5"), ftp + "invalid value: integer `-5`, expected u64"},
      {conn("21", "123456789012345678901234"),
       ftp + "invalid type: floating point `1.2345678901234569e+23`, expected u64"},
      {R"({"connArgs":null})", ftp + "invalid type: null, expected struct FtpConnectionArgs"},
      {R"({})", ftp + "command ftp_list_files_command missing required key connArgs"},
      {R"(null)", ftp + "command ftp_list_files_command missing required key connArgs"},
  };
  for (const auto& c : ftp_cases) {
    EXPECT_EQ(error_of("ftp_list_files_command", "connArgs", c.args, read_ftp_connection_args), c.expected) << c.args;
  }
  EXPECT_EQ(
      error_of("api_get_command", "connArgs", R"({"connArgs":{"host":"h","port":65536}})", read_api_connection_args),
      "invalid args `connArgs` for command `api_get_command`: invalid value: integer `65536`, expected u16");

  EXPECT_EQ(error_of("greet", "name", R"({"name":5})", read_borrowed_string),
            "invalid args `name` for command `greet`: invalid type: integer `5`, expected a borrowed string");
  EXPECT_EQ(error_of("delete_plate_command", "id", R"({"id":null})", read_i64),
            "invalid args `id` for command `delete_plate_command`: invalid type: null, expected i64");
  // `read_any` accepts null, so only a missing key could fail here.
  EXPECT_EQ(error_of("x", "payload", R"({"payload":null})", read_any), "<ok>");
}

TEST(Records, ZeroesAndBoundsAccepted) {
  // The array form of the ftp arguments accepts port 0 and the largest u64 as timeout.
  auto c = read_ftp_connection_args(parse(R"(["h",0,"u","p",18446744073709551615])"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ftpport, 0);
  EXPECT_EQ(c->timeout, 18446744073709551615ull);
  auto p = read_plate(parse(std::string("{") + kPlateBody + R"(,"width":-2147483648})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, -2147483648);
}

TEST(Records, BytesPayload) {
  // A bytes payload cannot supply a named key, so the read is refused before any field is looked
  // at.
  auto r = take_argument("api_get_command", "connArgs", json::Payload(json::Bytes{1, 2}), read_api_connection_args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `connArgs` for command `api_get_command`: command api_get_command expected a value for "
            "key connArgs but the IPC call used a bytes payload");
}

TEST(Records, PlateWriter) {
  // An empty list writes "[]". A missing id writes null. The quote and the newline are escaped,
  // while "/" and the non-ASCII bytes are written as they are. Fields follow a fixed order.
  EXPECT_EQ(plates_to_json({}), "[]");
  Plate p;
  p.name = "a\"b/\xc3\xa9\n";
  p.width = -1;
  p.height = 2;
  EXPECT_EQ(plates_to_json({p}),
            "[{\"id\":null,\"name\":\"a\\\"b/\xc3\xa9\\n\",\"host\":\"\",\"size_name\":\"\",\"hasp_theme\":\"\","
            "\"primary_color\":\"\",\"secondary_color\":\"\",\"user\":\"\",\"pass\":\"\",\"width\":-1,"
            "\"height\":2,\"ftp_user\":\"\",\"ftp_pass\":\"\",\"font_sizes\":\"\"}]");
  // Written as max minus one because 9223372036854775808 does not fit in long long, so it cannot
  // be negated as a literal.
  p.id = -9223372036854775807LL - 1;
  // The first 27 characters are `{"id":` (6), the 20-character number, and the comma.
  EXPECT_EQ(plate_to_json(p).substr(0, 27), "{\"id\":-9223372036854775808,");
  // The written form reads back to the same plate.
  auto back = read_plate(parse(plate_to_json(p)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}
