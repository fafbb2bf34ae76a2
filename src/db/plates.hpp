#pragma once
// The plate functions of the local store: one statement each on the pool, with
// the passwords protected before they are written and opened when read.

#include "src/db/db.hpp"
#include "src/records.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace panelwright::db::plates {

// Each fails with the database error text alone; the command layer adds its prefix.
runtime::Task<std::expected<void, std::string>> insert(const DatabasePool& pool, Plate plate);
runtime::Task<std::expected<void, std::string>> update(const DatabasePool& pool, std::int64_t id, Plate plate);
// The number of rows removed (0 or 1).
runtime::Task<std::expected<std::uint64_t, std::string>> remove(const DatabasePool& pool, std::int64_t id);
// Every plate in the order the table returns them, passwords in plain text. A
// password that cannot be opened reads as the empty text, and one line naming
// the plate's id and the field (never the value) goes to standard error.
runtime::Task<std::expected<std::vector<Plate>, std::string>> all(const DatabasePool& pool);

}  // namespace panelwright::db::plates
