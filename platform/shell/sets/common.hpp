#pragma once
// What the built-in sets share: reading a call's arguments with clear errors,
// the table of resources by id, and a set built from a table of commands.

#include "platform/ipc/args.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panelwright::shell {
class App;
class Window;
}  // namespace panelwright::shell

namespace panelwright::shell::sets {

// A command's answer: one JSON text, or the error text.
using Result = std::expected<std::string, std::string>;

// The arguments of one call, read by key with ipc::take_argument's rules. Errors
// read "invalid args `KEY` for command `COMMAND`: DETAIL". A required argument
// must be present (JSON null is then a value of the wrong type); on a raw-bytes
// payload it fails with the bytes-payload detail, on any other payload without
// it (null, not an object, no such key) with the missing-key detail. An optional
// one reads as none when it is absent, whatever the payload (raw bytes and
// non-object payloads hold no keys), or JSON null.
class Args {
 public:
  Args(const ipc::InvokeRequest& request, std::string_view command);

  std::string_view command() const { return command_; }
  const ipc::CallContext& context() const { return request_.context; }
  // The optional argument `key`, or null when it is absent or JSON null.
  const json::Value* find(std::string_view key) const;
  // The value of the required argument `key` (JSON null included), or the
  // error when it cannot be taken.
  std::expected<const json::Value*, std::string> required(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const;
  std::string type_error(std::string_view key, const json::Value& got, std::string_view expected) const;

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> strings(std::string_view key) const;

  // The window named by the optional argument "label" (the calling window when absent).
  std::expected<Window*, std::string> window(App& app, std::string_view key = "label") const;

 private:
  template <class Reader>
  auto take(std::string_view key, Reader&& reader) const {
    return ipc::take_argument(command_, key, request_.payload, std::forward<Reader>(reader));
  }

  const ipc::InvokeRequest& request_;
  std::string command_;
};

// A value the page holds by id: an image, a menu or menu item, a tray icon.
class Resource {
 public:
  virtual ~Resource() = default;
  // Called when the page closes the id; the resource may still be in use by
  // others (a menu that holds an item), which keep it alive.
  virtual void on_close() {}
};

// The ids the page holds. Ids start at 1 and are never reused during a run.
class Resources {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(std::uint32_t rid) const;
  template <class T>
  std::shared_ptr<T> get_as(std::uint32_t rid) const {
    return std::dynamic_pointer_cast<T>(get(rid));
  }
  // Fails when no resource has that id.
  std::expected<void, std::string> close(std::uint32_t rid);
  void clear();

 private:
  std::map<std::uint32_t, std::shared_ptr<Resource>> table_;
  std::uint32_t next_ = 1;
};

std::string invalid_resource(std::uint32_t rid);

// A set made of a table of commands.
class TableSet : public ipc::Plugin {
 public:
  using Command = std::function<Result(const Args&)>;
  TableSet(std::string name, std::vector<std::pair<std::string, Command>> commands);
  std::string name() const override { return name_; }
  ipc::Unclaimed handle(std::string_view command, ipc::InvokeRequest request) override;
  // The names of the set's commands, in byte order.
  std::vector<std::string_view> command_names() const;

 private:
  std::string name_;
  std::map<std::string, Command, std::less<>> commands_;
};

// JSON texts of the answers.
std::string json_text(const json::Value& value);
json::Value size_json(std::int64_t width, std::int64_t height);
json::Value position_json(std::int64_t x, std::int64_t y);

// The error of a command that this desktop cannot carry out.
std::string not_on_this_desktop(std::string_view what);

}  // namespace panelwright::shell::sets
