#include "src/db/plates.hpp"

#include <cstdio>
#include <span>

namespace panelwright::db::plates {
namespace {

constexpr std::string_view kInsert =
    "\n        INSERT INTO plates (name, host, size_name, hasp_theme, primary_color, secondary_color, user, pass,\n"
    "            width, height, ftp_user, ftp_pass, font_sizes)\n"
    "        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n    ";
static_assert(kInsert.size() == 226);

constexpr std::string_view kUpdate =
    "\n        UPDATE plates \n        SET \n            name = ?, \n            host = ?,\n"
    "            size_name = ?, \n            hasp_theme = ?, \n            primary_color = ?, \n"
    "            secondary_color = ?, \n            user = ?,\n            pass = ?,\n"
    "            width = ?, \n            height = ?,\n            ftp_user = ?,\n"
    "            ftp_pass= ?,\n            font_sizes = ?\n        WHERE id = ?\n    ";
static_assert(kUpdate.size() == 400);

constexpr std::string_view kDelete = "DELETE FROM plates WHERE id = ?";
static_assert(kDelete.size() == 31);

constexpr std::string_view kSelect =
    "SELECT id, name, host, size_name, hasp_theme, primary_color, secondary_color, user, pass,\n"
    "                width, height , ftp_user, ftp_pass, font_sizes\n         FROM plates";
static_assert(kSelect.size() == 173);

using Done = std::expected<void, std::string>;

struct TextColumn {
  std::string_view name;
  std::string Plate::*field;
};

// The thirteen values of a plate, in column order, its passwords protected.
std::expected<std::vector<sql::Param>, std::string> values_of(const DatabasePool& pool, Plate& plate) {
  auto pass = pool.protector().protect(plate.pass);
  if (!pass) return std::unexpected("could not protect the password: " + pass.error());
  auto ftp_pass = pool.protector().protect(plate.ftp_pass);
  if (!ftp_pass) return std::unexpected("could not protect the password: " + ftp_pass.error());
  std::vector<sql::Param> v;
  v.reserve(14);
  v.emplace_back(std::move(plate.name));
  v.emplace_back(std::move(plate.host));
  v.emplace_back(std::move(plate.size_name));
  v.emplace_back(std::move(plate.hasp_theme));
  v.emplace_back(std::move(plate.primary_color));
  v.emplace_back(std::move(plate.secondary_color));
  v.emplace_back(std::move(plate.user));
  v.emplace_back(std::move(*pass));
  v.emplace_back(std::int64_t{plate.width});
  v.emplace_back(std::int64_t{plate.height});
  v.emplace_back(std::move(plate.ftp_user));
  v.emplace_back(std::move(*ftp_pass));
  v.emplace_back(std::move(plate.font_sizes));
  return v;
}

runtime::Task<std::expected<std::uint64_t, std::string>> execute(const DatabasePool& pool, std::string_view sql,
                                                                 std::vector<sql::Param> params) {
  co_return co_await pool.sql().run(
      [sql, &params](sql::Connection& c) { return c.execute(sql, params); });
}

std::expected<Plate, std::string> read_row(const sql::Row& row) {
  Plate p;
  auto id = row.optional_int64("id");
  if (!id) return std::unexpected(std::move(id.error()));
  p.id = *id;
  static constexpr TextColumn kBefore[] = {
      {"name", &Plate::name},           {"host", &Plate::host},
      {"size_name", &Plate::size_name}, {"hasp_theme", &Plate::hasp_theme},
      {"primary_color", &Plate::primary_color}, {"secondary_color", &Plate::secondary_color},
      {"user", &Plate::user},           {"pass", &Plate::pass},
  };
  static constexpr TextColumn kAfter[] = {
      {"ftp_user", &Plate::ftp_user}, {"ftp_pass", &Plate::ftp_pass}, {"font_sizes", &Plate::font_sizes}};
  auto read_texts = [&](std::span<const TextColumn> columns) -> std::expected<void, std::string> {
    for (const auto& c : columns) {
      auto v = row.text(c.name);
      if (!v) return std::unexpected(std::move(v.error()));
      p.*c.field = std::move(*v);
    }
    return {};
  };
  if (auto r = read_texts(kBefore); !r) return std::unexpected(std::move(r.error()));
  auto width = row.int32("width");
  if (!width) return std::unexpected(std::move(width.error()));
  p.width = *width;
  auto height = row.int32("height");
  if (!height) return std::unexpected(std::move(height.error()));
  p.height = *height;
  if (auto r = read_texts(kAfter); !r) return std::unexpected(std::move(r.error()));
  return p;
}

void open_password(const DatabasePool& pool, const Plate& plate, std::string_view field, std::string& value) {
  if (!protect::Protector::is_protected(value)) return;
  auto plain = pool.protector().unprotect(value);
  if (plain) {
    value = std::move(*plain);
    return;
  }
  value.clear();
  std::string line = "plate ";
  line += plate.id ? std::to_string(*plate.id) : std::string("without id");
  line += ": the stored ";
  line += field;
  line += " cannot be opened (";
  line += plain.error();
  line += "); it is answered as empty\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

runtime::Task<Done> insert(const DatabasePool& pool, Plate plate) {
  print_progress("ADD plate");
  auto values = values_of(pool, plate);
  if (!values) co_return std::unexpected(std::move(values.error()));
  auto r = co_await execute(pool, kInsert, std::move(*values));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

runtime::Task<Done> update(const DatabasePool& pool, std::int64_t id, Plate plate) {
  auto values = values_of(pool, plate);
  if (!values) co_return std::unexpected(std::move(values.error()));
  values->emplace_back(id);
  auto r = co_await execute(pool, kUpdate, std::move(*values));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

runtime::Task<std::expected<std::uint64_t, std::string>> remove(const DatabasePool& pool, std::int64_t id) {
  std::vector<sql::Param> params{sql::Param(id)};
  co_return co_await execute(pool, kDelete, std::move(params));
}

runtime::Task<std::expected<std::vector<Plate>, std::string>> all(const DatabasePool& pool) {
  auto rows = co_await pool.sql().run([](sql::Connection& c) -> std::expected<std::vector<Plate>, std::string> {
    std::vector<Plate> out;
    auto r = c.query(kSelect, {}, [&](const sql::Row& row) -> std::expected<bool, std::string> {
      auto plate = read_row(row);
      if (!plate) return std::unexpected(std::move(plate.error()));
      out.push_back(std::move(*plate));
      return true;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  });
  if (!rows) co_return rows;
  for (auto& plate : *rows) {
    open_password(pool, plate, "pass", plate.pass);
    open_password(pool, plate, "ftp_pass", plate.ftp_pass);
  }
  co_return rows;
}

}  // namespace panelwright::db::plates
