/*
 * Turns the JSON arguments of one call into typed values, keeps the page's resources by numeric
 * id, and routes a call by command name to one function of a table. The file-local readers each
 * check one JSON shape and give ipc::invalid_type_detail text on a mismatch. Args hands each
 * reader to ipc::take_argument together with the command's name, so a failure names both the key
 * and the command. TableSet::handle builds an Args over the request it was given, runs the
 * matching command and answers through that request's responder, so an Args never outlives the
 * call it reads.
 */
#include "platform/shell/sets/common.hpp"

#include "platform/shell/shell.hpp"

#include <cmath>
#include <limits>

namespace panelwright::shell::sets {

namespace {

// Rejects anything that is not a number first, then NaN and the infinities, each with its own
// expected text.
std::expected<double, std::string> read_finite_number(const json::Value& v) {
  if (!v.is_number()) return std::unexpected(ipc::invalid_type_detail(v, "a number"));
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::unexpected(ipc::invalid_type_detail(v, "a finite number"));
  return d;
}

// json::as_unsigned gives no value for anything that is not an unsigned integer; the range check
// then refuses, for example, 4294967296, one above the u32 maximum.
std::expected<std::uint32_t, std::string> read_u32(const json::Value& v) {
  auto n = json::as_unsigned(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ipc::invalid_type_detail(v, "u32"));
  return static_cast<std::uint32_t>(*n);
}

// Stops at the first element that is not a string and returns that element's error unchanged; an
// empty array gives an empty vector.
std::expected<std::vector<std::string>, std::string> read_strings(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(ipc::invalid_type_detail(v, "a sequence of strings"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto text = ipc::read_text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

Args::Args(const ipc::InvokeRequest& request, std::string_view command) : request_(request), command_(command) {}

// A JSON null that is present is folded into absence here, so callers test one pointer for both
// cases.
const json::Value* Args::find(std::string_view key) const {
  const auto* v = ipc::find_argument(request_.payload, key);
  return v && !v->is_null() ? v : nullptr;
}

std::expected<const json::Value*, std::string> Args::required(std::string_view key) const {
  // The identity reader accepts any value, so only take_argument's presence rules apply and a JSON
  // null passes through as a value.
  return take(key, [](const json::Value& v) -> std::expected<const json::Value*, std::string> { return &v; });
}

std::string Args::error(std::string_view key, std::string_view reason) const {
  return ipc::invalid_args_text(command_, key, reason);
}

std::string Args::type_error(std::string_view key, const json::Value& got, std::string_view expected) const {
  return error(key, ipc::invalid_type_detail(got, expected));
}

std::expected<std::string, std::string> Args::string(std::string_view key) const { return take(key, ipc::read_text); }

std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const {
  return ipc::take_optional_text(command_, key, request_.payload);
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const { return take(key, ipc::read_bool); }

std::expected<double, std::string> Args::number(std::string_view key) const { return take(key, read_finite_number); }

std::expected<std::uint32_t, std::string> Args::u32(std::string_view key) const { return take(key, read_u32); }

std::expected<std::vector<std::string>, std::string> Args::strings(std::string_view key) const {
  return take(key, read_strings);
}

std::expected<Window*, std::string> Args::window(App& app, std::string_view key) const {
  auto label = optional_string(key);
  if (!label) return std::unexpected(label.error());
  // With no label given, the label from the call's context, the calling window, is used.
  std::string name = label->value_or(request_.context.window_label);
  Window* w = app.window(name);
  // A window that exists but no longer has a GTK window is refused the same way as an unknown
  // label.
  if (!w || !w->gtk_window()) return std::unexpected("there is no window labelled " + json::quoted(name));
  return w;
}

std::uint32_t Resources::add(std::shared_ptr<Resource> resource) {
  // Post-increment hands out the current counter, so the first id is 1 and the next call gets 2.
  auto rid = next_++;
  table_[rid] = std::move(resource);
  return rid;
}

std::shared_ptr<Resource> Resources::get(std::uint32_t rid) const {
  auto it = table_.find(rid);
  return it == table_.end() ? nullptr : it->second;
}

std::expected<void, std::string> Resources::close(std::uint32_t rid) {
  auto it = table_.find(rid);
  if (it == table_.end()) return std::unexpected(invalid_resource(rid));
  // The entry is moved out and erased before on_close runs, so the id is already gone when the
  // resource reacts; the local pointer keeps the resource alive until the return.
  auto resource = std::move(it->second);
  table_.erase(it);
  resource->on_close();
  return {};
}

void Resources::clear() {
  // The table is moved aside first, so every on_close runs against an empty table; the clear()
  // call puts the moved-from map in a known empty state.
  auto table = std::move(table_);
  table_.clear();
  for (auto& [rid, r] : table) r->on_close();
}

std::string invalid_resource(std::uint32_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

TableSet::TableSet(std::string name, std::vector<std::pair<std::string, Command>> commands) : name_(std::move(name)) {
  // std::map::emplace keeps the first command stored under a name, so a later duplicate in the
  // vector is dropped.
  for (auto& [n, c] : commands) commands_.emplace(std::move(n), std::move(c));
}

ipc::Unclaimed TableSet::handle(std::string_view command, ipc::InvokeRequest request) {
  auto it = commands_.find(command);
  // An unknown command hands the request back unclaimed and untouched.
  if (it == commands_.end()) return request;
  Args args(request, command);
  // Every outcome answers the call, success with the JSON text and failure with the error text,
  // and the request counts as taken either way.
  auto result = it->second(args);
  if (result)
    request.responder.resolve(std::move(*result));
  else
    request.responder.reject(result.error());
  return ipc::kTaken;
}

std::vector<std::string_view> TableSet::command_names() const {
  std::vector<std::string_view> names;
  names.reserve(commands_.size());
  // The views point at the map's keys, so they stay valid only while the set lives; std::map
  // supplies the byte order.
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

std::string json_text(const json::Value& value) {
  auto text = json::write(value);
  // A value that cannot be written is answered as JSON null instead of failing.
  return text ? *text : "null";
}

json::Value size_json(std::int64_t width, std::int64_t height) {
  return json::Value{{"width", width}, {"height", height}};
}

json::Value position_json(std::int64_t x, std::int64_t y) { return json::Value{{"x", x}, {"y", y}}; }

std::string not_on_this_desktop(std::string_view what) {
  return std::string(what) + " is not available on this desktop";
}

}  // namespace panelwright::shell::sets
