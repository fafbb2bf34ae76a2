/*
 * Turns each plate and setting command into one awaited store call whose failure text gets a
 * command prefix. prefixed does the wrapping for the plain forwards, while delete_plate and
 * get_setting_default inspect the store's result themselves. get_setting_default reads a setting
 * by key and category and, when none is stored, inserts the supplied default before answering it.
 */
#include "src/db/commands.hpp"

#include "platform/progress/progress.hpp"

#include "src/db/db.hpp"
#include "src/db/plates.hpp"
#include "src/db/settings.hpp"

namespace panelwright::db {
namespace {

// A success passes through untouched; a failure gets the prefix in front, e.g. prefix "Failed to
// add plate: " and error "disk full" give "Failed to add plate: disk full".
template <class T>
std::expected<T, std::string> prefixed(std::string_view prefix, std::expected<T, std::string> r) {
  if (r) return r;
  return std::unexpected(std::string(prefix) + r.error());
}

}  // namespace

runtime::Task<Done> add_plate(const DatabasePool& pool, Plate plate) {
  progress::print_line("ADD PLATE command", progress::Flush::Later);  // insert prints the second line
  co_return prefixed("Failed to add plate: ", co_await plates::insert(pool, std::move(plate)));
}

runtime::Task<Done> update_plate(const DatabasePool& pool, std::int64_t id, Plate plate) {
  co_return prefixed("Failed to update plate: ", co_await plates::update(pool, id, std::move(plate)));
}

runtime::Task<Done> delete_plate(const DatabasePool& pool, std::int64_t id) {
  auto removed = co_await plates::remove(pool, id);
  if (!removed) co_return std::unexpected("Failed to delete plate: " + removed.error());
  // A delete that matched no row still succeeds at the database, so a count of 0 is turned into
  // the "Plate not found" failure here.
  if (*removed == 0) co_return std::unexpected(std::string("Plate not found"));
  co_return Done{};
}

runtime::Task<std::expected<std::vector<Plate>, std::string>> get_plates(const DatabasePool& pool) {
  co_return prefixed("Failed to fetch plates: ", co_await plates::all(pool));
}

runtime::Task<Done> add_setting(const DatabasePool& pool, Setting setting) {
  co_return prefixed("Failed to add setting: ", co_await settings::insert(pool, std::move(setting)));
}

runtime::Task<Done> set_setting(const DatabasePool& pool, Setting setting) {
  co_return prefixed("could not update setting ", co_await settings::upsert(pool, std::move(setting)));
}

runtime::Task<Done> update_setting(const DatabasePool& pool, std::string key, std::string new_value) {
  co_return prefixed("Failed to update setting: ",
                     co_await settings::update_value(pool, std::move(key), std::move(new_value)));
}

runtime::Task<Done> delete_setting(const DatabasePool& pool, std::string key) {
  co_return prefixed("Failed to delete setting: ", co_await settings::remove(pool, std::move(key)));
}

runtime::Task<std::expected<std::string, std::string>> get_setting_default(const DatabasePool& pool, std::string key,
                                                                           std::string value, std::string category) {
  auto found = co_await settings::find(pool, key, category);
  if (!found) co_return std::unexpected("Failed to get setting: " + found.error());
  if (*found) co_return settings::value_as_json_text(**found);
  progress::print_line(key + " " + category);
  Setting fallback{key, value, category};
  // The default is stored under the requested key and category, so the next call finds it and
  // skips this branch.
  auto stored = co_await settings::insert(pool, std::move(fallback));
  if (!stored) co_return std::unexpected("Failed to insert default setting: " + key + " error: " + stored.error());
  // The default goes through the same conversion as a stored value: "42" answers as the number 42,
  // while abc, which is not JSON, answers as a JSON string.
  co_return settings::value_as_json_text(value);
}

}  // namespace panelwright::db
