/*
 * Checks two parts of the database layer against fixed expectations. The migration list must hold,
 * in order, the two SQL files from the source tree byte for byte, each with a version from 1
 * upwards, a recorded size, a SHA-384 digest and a description. The settings check feeds stored
 * text to value_as_json_text: text that parses as JSON comes back in compact canonical form, and
 * anything else comes back as a JSON string literal.
 */
#include "src/db/db.hpp"
#include "src/db/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace db = panelwright::db;

TEST(Migrations, EmbeddedScriptsAreTheFilesByteForByte) {
  const char* files[] = {"0001_initial_setup.sql", "0002_add_plates_table.sql"};
  const std::size_t sizes[] = {176, 416};
  const char* digests[] = {
      "9a3499a72b033c3aaece59d30672e73636da4187d036fb8acd53be85c3ad2082d16e379f0462f3f1bb00942aa0fde9bc",
      "757c409d04147d5f221be410c392726375785a3f429beb44687f35b010d3cf7c6dac27801d3f0cc70021967f576282db"};
  auto list = db::migrations();
  ASSERT_EQ(list.size(), 2u);
  // Versions are one-based, so list entry i carries version i + 1.
  for (std::size_t i = 0; i < 2; ++i) {
    std::ifstream in(std::string(PW_SOURCE_DIR) + "/src/db/migrations/" + files[i], std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(list[i].sql, file.str());
    EXPECT_EQ(list[i].sql.size(), sizes[i]);
    EXPECT_TRUE(list[i].sql.ends_with(");"));
    std::string hex;
    // Each digest byte becomes two lowercase hex digits, high nibble first, so byte 0x9a gives
    // "9a".
    for (auto b : panelwright::sql::sha384(list[i].sql)) {
      static const char* d = "0123456789abcdef";
      hex += d[b >> 4];
      hex += d[b & 15];
    }
    EXPECT_EQ(hex, digests[i]);
  }
  EXPECT_EQ(list[0].description, "initial setup");
  EXPECT_EQ(list[1].description, "add plates table");
}

TEST(Settings, ValueAsJsonText) {
  struct Case {
    std::string stored;
    std::string answer;
  };
  // Keys come back sorted by byte, so "B" precedes "a"; a repeated key keeps its last value;
  // numbers are normalised, with "1e2" giving "100.0" and "1.50" giving "1.5"; trailing text such
  // as " x" makes the whole value a string.
  const Case cases[] = {
      {"hello", R"("hello")"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"{ \"b\": 1, \"a\": 2 }\n", R"({"a":2,"b":1})"},
      {R"([1, [2, {"z": null, "y": [true]}]])", R"([1,[2,{"y":[true],"z":null}]])"},
      {R"({"b":1,"B":2,"a":3})", R"({"B":2,"a":3,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"42", "42"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"-0", "-0.0"},
      {"true", "true"},
      {"null", "null"},
      {R"("quoted")", R"("quoted")"},
      {R"("\u00e9")", "\"\xc3\xa9\""},
      {"", R"("")"},
      {"   ", R"("   ")"},
      {"  [1, 2]\n", "[1,2]"},
      {R"({"a":1} x)", R"("{\"a\":1} x")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\data)", R"("C:\\data")"},
      {"a\nb", R"("a\nb")"},
      {"tab\there\x01", R"("tab\there\u0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(db::settings::value_as_json_text(c.stored), c.answer);
  }
  // Nesting of 127 levels still parses, while 128 levels is kept as a quoted string.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(db::settings::value_as_json_text(deep127), deep127);
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(db::settings::value_as_json_text(deep128), "\"" + deep128 + "\"");
}
