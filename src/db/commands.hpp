#pragma once
// The nine database command bodies. Each takes the shared pool and its arguments
// and finishes with its result or its error text (already prefixed, e.g.
// "Failed to add plate: error returned from database: ..."); none throws.

#include "platform/runtime/runtime.hpp"
#include "src/records.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace panelwright::db {

class DatabasePool;  // src/db/db.hpp

using Done = std::expected<void, std::string>;

runtime::Task<Done> add_plate(const DatabasePool& pool, Plate plate);
runtime::Task<Done> update_plate(const DatabasePool& pool, std::int64_t id, Plate plate);
runtime::Task<Done> delete_plate(const DatabasePool& pool, std::int64_t id);
runtime::Task<std::expected<std::vector<Plate>, std::string>> get_plates(const DatabasePool& pool);

runtime::Task<Done> add_setting(const DatabasePool& pool, Setting setting);
runtime::Task<Done> set_setting(const DatabasePool& pool, Setting setting);
runtime::Task<Done> update_setting(const DatabasePool& pool, std::string key, std::string new_value);
runtime::Task<Done> delete_setting(const DatabasePool& pool, std::string key);
// The stored value (or the stored default) as JSON text: see value_as_json_text.
runtime::Task<std::expected<std::string, std::string>> get_setting_default(const DatabasePool& pool, std::string key,
                                                                           std::string value, std::string category);

}  // namespace panelwright::db
