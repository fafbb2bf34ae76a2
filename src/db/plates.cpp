#include "src/db/plates.hpp"

#include "platform/progress/progress.hpp"

#include <array>
#include <atomic>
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

// The fields of a plate after its id, in the order they are bound and read.
struct Field {
  std::string_view column;
  std::string Plate::*text = nullptr;     // a text field, or
  std::int32_t Plate::*number = nullptr;  // a 32-bit integer field
};
constexpr Field kFields[] = {
    {"name", &Plate::name},
    {"host", &Plate::host},
    {"size_name", &Plate::size_name},
    {"hasp_theme", &Plate::hasp_theme},
    {"primary_color", &Plate::primary_color},
    {"secondary_color", &Plate::secondary_color},
    {"user", &Plate::user},
    {"pass", &Plate::pass},
    {"width", nullptr, &Plate::width},
    {"height", nullptr, &Plate::height},
    {"ftp_user", &Plate::ftp_user},
    {"ftp_pass", &Plate::ftp_pass},
    {"font_sizes", &Plate::font_sizes},
};
// The names the row is read by: "id", then the fields'.
constexpr auto kColumns = [] {
  std::array<std::string_view, 1 + std::size(kFields)> names{};
  names[0] = "id";
  for (std::size_t k = 0; k < std::size(kFields); ++k) names[k + 1] = kFields[k].column;
  return names;
}();

// The thirteen values of a plate, in column order, its passwords protected.
std::expected<std::vector<sql::Param>, std::string> values_of(const DatabasePool& pool, Plate& plate) {
  auto pass = pool.protector().protect(plate.pass);
  if (!pass) return std::unexpected("could not protect the password: " + pass.error());
  auto ftp_pass = pool.protector().protect(plate.ftp_pass);
  if (!ftp_pass) return std::unexpected("could not protect the password: " + ftp_pass.error());
  std::vector<sql::Param> v;
  v.reserve(std::size(kFields) + 1);  // and the id of an update
  for (const Field& f : kFields) {
    if (f.number != nullptr) {
      v.emplace_back(std::int64_t{plate.*f.number});
    } else if (f.text == &Plate::pass) {
      v.emplace_back(std::move(*pass));
    } else if (f.text == &Plate::ftp_pass) {
      v.emplace_back(std::move(*ftp_pass));
    } else {
      v.emplace_back(std::move(plate.*f.text));
    }
  }
  return v;
}

// The two passwords as they are stored, viewed in the row's bytes.
struct StoredPasswords {
  std::string_view pass;
  std::string_view ftp_pass;
};

// Fills `p` from `row`, at[k] being the position of kColumns[k]; stops at the
// first column that cannot be decoded. The passwords are not copied into `p`
// but left in `stored`, so that an opened one is written into the plate once.
std::expected<void, std::string> read_row(const sql::Row& row, std::span<const int> at, Plate& p,
                                          StoredPasswords& stored) {
  auto id = row.optional_int64_at(at[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  p.id = *id;
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    const Field& f = kFields[k];
    if (f.text == &Plate::pass || f.text == &Plate::ftp_pass) {
      auto v = row.text_view_at(at[k + 1]);
      if (!v) return std::unexpected(std::move(v.error()));
      (f.text == &Plate::pass ? stored.pass : stored.ftp_pass) = *v;
    } else if (f.text != nullptr) {
      auto v = row.text_view_at(at[k + 1]);
      if (!v) return std::unexpected(std::move(v.error()));
      (p.*f.text).assign(*v);  // straight into the plate, no text in between
    } else {
      auto v = row.int32_at(at[k + 1]);
      if (!v) return std::unexpected(std::move(v.error()));
      p.*f.number = *v;
    }
  }
  return {};
}

// Sets `value` to the stored password opened, or as stored when it is not
// protected; one that cannot be opened is answered as empty, with a line on
// standard error.
void open_password(const DatabasePool& pool, const Plate& plate, std::string_view field, std::string_view stored,
                   std::string& value) {
  if (!protect::Protector::is_protected(stored)) {
    value.assign(stored);
    return;
  }
  auto plain = pool.protector().unprotect(stored);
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
  progress::print_line("ADD plate");
  auto values = values_of(pool, plate);
  if (!values) co_return std::unexpected(std::move(values.error()));
  auto r = co_await pool.sql().write(kInsert, *values);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

runtime::Task<Done> update(const DatabasePool& pool, std::int64_t id, Plate plate) {
  auto values = values_of(pool, plate);
  if (!values) co_return std::unexpected(std::move(values.error()));
  values->emplace_back(id);
  auto r = co_await pool.sql().write(kUpdate, *values);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

runtime::Task<std::expected<std::uint64_t, std::string>> remove(const DatabasePool& pool, std::int64_t id) {
  const sql::Param params[] = {id};
  co_return co_await pool.sql().write(kDelete, params);
}

runtime::Task<std::expected<std::vector<Plate>, std::string>> all(const DatabasePool& pool) {
  // The last answer's size: the vector is reserved for it, so plates are not
  // moved again while it grows.
  static std::atomic<std::size_t> last_count{0};
  auto read = [&pool](sql::Connection& c) -> std::expected<std::vector<Plate>, std::string> {
    std::vector<Plate> out;
    out.reserve(last_count.load(std::memory_order_relaxed));
    auto r = c.query(kSelect, {}, kColumns,
                     [&](const sql::Row& row, std::span<const int> at) -> std::expected<bool, std::string> {
                       Plate& plate = out.emplace_back();
                       StoredPasswords stored;
                       if (auto ok = read_row(row, at, plate, stored); !ok) {
                         return std::unexpected(std::move(ok.error()));
                       }
                       open_password(pool, plate, "pass", stored.pass, plate.pass);
                       open_password(pool, plate, "ftp_pass", stored.ftp_pass, plate.ftp_pass);
                       return true;
                     });
    if (!r) return std::unexpected(std::move(r.error()));
    last_count.store(out.size(), std::memory_order_relaxed);
    return out;
  };
  co_return co_await pool.sql().run(std::move(read));
}

}  // namespace panelwright::db::plates
