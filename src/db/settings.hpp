#pragma once
// The settings functions of the local store and the answer form of a stored value.

#include "src/db/db.hpp"
#include "src/records.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace panelwright::db::settings {

// Each runs one statement and fails with the database error text alone.
runtime::Task<std::expected<void, std::string>> insert(const DatabasePool& pool, Setting setting);
runtime::Task<std::expected<void, std::string>> upsert(const DatabasePool& pool, Setting setting);
runtime::Task<std::expected<void, std::string>> update_value(const DatabasePool& pool, std::string key,
                                                             std::string new_value);
runtime::Task<std::expected<void, std::string>> remove(const DatabasePool& pool, std::string key);
// The value stored under (key, category), or nothing when the pair is absent.
runtime::Task<std::expected<std::optional<std::string>, std::string>> find(const DatabasePool& pool, std::string key,
                                                                           std::string category);

// `text` as compact JSON: the value it holds when it is one JSON text (arrays
// and objects nested at most 127 deep), otherwise a JSON string of the whole text.
std::string value_as_json_text(std::string_view text);

}  // namespace panelwright::db::settings
