/*
 * Provides two IPC plugins and the argument decoders they share. A plugin's handle decodes the
 * arguments of its own commands and rejects through the responder on the first bad one. Otherwise
 * it spawns a runtime task that awaits the work and answers through the same responder. Either way
 * it returns ipc::kTaken, while a command it does not know is handed back unclaimed. The MQTT
 * plugin forwards to a shared mqtt::Bridge and answers disconnect at once; the opener plugin
 * checks each target against its scope before opening it off the calling thread.
 */
#include "src/plugins/commands.hpp"

#include "platform/runtime/runtime.hpp"

namespace panelwright {
namespace {

using json::Value;

// Success resolves with the JSON text null, so the caller sees no value; failure rejects with the
// error text.
void answer(const ipc::Responder& responder, const std::expected<void, std::string>& outcome) {
  if (outcome) {
    responder.resolve("null");
  } else {
    responder.reject(outcome.error());
  }
}

// --- MQTT ---------------------------------------------------------------
// Tasks are made first and awaited by name: g++ 12 may destroy temporaries of a
// co_await operand twice.

runtime::Task<void> mqtt_connect(std::shared_ptr<mqtt::Bridge> bridge, std::string id, std::string uri,
                                 std::optional<mqtt::TlsConfig> tls, ipc::EventSink emit, ipc::Responder responder) {
  auto task = bridge->connect(std::move(id), std::move(uri), std::move(tls), std::move(emit));
  answer(responder, co_await std::move(task));
}

runtime::Task<void> mqtt_subscribe(std::shared_ptr<mqtt::Bridge> bridge, std::string id, std::string topic,
                                   std::uint8_t qos, ipc::Responder responder) {
  auto task = bridge->subscribe(std::move(id), std::move(topic), qos);
  answer(responder, co_await std::move(task));
}

runtime::Task<void> mqtt_unsubscribe(std::shared_ptr<mqtt::Bridge> bridge, std::string id, std::string topic,
                                     ipc::Responder responder) {
  auto task = bridge->unsubscribe(std::move(id), std::move(topic));
  answer(responder, co_await std::move(task));
}

runtime::Task<void> mqtt_publish(std::shared_ptr<mqtt::Bridge> bridge, std::string id, std::string topic,
                                 std::uint8_t qos, bool retain, mqtt::Bytes payload, ipc::Responder responder) {
  auto task = bridge->publish(std::move(id), std::move(topic), qos, retain, std::move(payload));
  answer(responder, co_await std::move(task));
}

// Each spawned task gets its own copy of bridge_, so the bridge stays alive until the last task
// ends even if the plugin is gone.
class MqttPlugin final : public ipc::Plugin {
 public:
  explicit MqttPlugin(std::shared_ptr<mqtt::Bridge> bridge) : bridge_(std::move(bridge)) {}
  std::string name() const override { return "mqtt"; }

  ipc::Unclaimed handle(std::string_view command, ipc::InvokeRequest request) override {
    const auto& args = request.payload;
    auto& responder = request.responder;
    const std::string cmd(command);
    // Decoded lazily, so each branch reads id only once it knows the command is its own.
    auto id = [&] { return take_argument(cmd, "id", args, read_string); };

    if (command == "connect") {
      auto i = id();
      // The comma expression rejects first and then returns kTaken, marking the request as
      // answered.
      if (!i) return responder.reject(i.error()), ipc::kTaken;
      auto uri = take_argument(cmd, "uri", args, read_string);
      if (!uri) return responder.reject(uri.error()), ipc::kTaken;
      auto tls = ipc::take_optional_argument(cmd, "tlsOptions", args, read_tls_options);
      if (!tls) return responder.reject(tls.error()), ipc::kTaken;
      // The responder and the request's event sink are copied into the task, which answers later
      // from the runtime.
      runtime::spawn(
          mqtt_connect(bridge_, std::move(*i), std::move(*uri), std::move(*tls), request.context.emit, responder),
          "mqtt connect");
      return ipc::kTaken;
    }
    // These three share the id and topic decoding. unsubscribe leaves before qos is read and
    // subscribe leaves before retain, so each needs only the arguments it uses, and a missing
    // later one never rejects it.
    if (command == "subscribe" || command == "unsubscribe" || command == "publish") {
      auto i = id();
      if (!i) return responder.reject(i.error()), ipc::kTaken;
      auto topic = take_argument(cmd, "topic", args, read_string);
      if (!topic) return responder.reject(topic.error()), ipc::kTaken;
      if (command == "unsubscribe") {
        runtime::spawn(mqtt_unsubscribe(bridge_, std::move(*i), std::move(*topic), responder), "mqtt unsubscribe");
        return ipc::kTaken;
      }
      auto qos = take_argument(cmd, "qos", args, read_u8);
      if (!qos) return responder.reject(qos.error()), ipc::kTaken;
      if (command == "subscribe") {
        runtime::spawn(mqtt_subscribe(bridge_, std::move(*i), std::move(*topic), *qos, responder), "mqtt subscribe");
        return ipc::kTaken;
      }
      auto retain = take_argument(cmd, "retain", args, ipc::read_bool);
      if (!retain) return responder.reject(retain.error()), ipc::kTaken;
      auto payload = take_argument(cmd, "payload", args, read_bytes);
      if (!payload) return responder.reject(payload.error()), ipc::kTaken;
      runtime::spawn(
          mqtt_publish(bridge_, std::move(*i), std::move(*topic), *qos, *retain, std::move(*payload), responder),
          "mqtt publish");
      return ipc::kTaken;
    }
    if (command == "disconnect") {
      auto i = id();
      if (!i) return responder.reject(i.error()), ipc::kTaken;
      // disconnect returns its outcome directly, so it is answered here without a spawned task.
      answer(responder, bridge_->disconnect(*i));
      return ipc::kTaken;
    }
    // Returning the request unclaims it, handing it back along with its responder.
    return request;
  }

 private:
  std::shared_ptr<mqtt::Bridge> bridge_;
};

// --- Opener -------------------------------------------------------------

class OpenerPlugin final : public ipc::Plugin {
 public:
  explicit OpenerPlugin(opener::Scope scope) : scope_(std::move(scope)) {}
  std::string name() const override { return "opener"; }

  std::vector<std::string> page_scripts() const override {
    // The page API's `opener` member comes with the application's page scripts.
    return {std::string(opener::link_click_script())};
  }

  ipc::Unclaimed handle(std::string_view command, ipc::InvokeRequest request) override {
    const auto& args = request.payload;
    auto& responder = request.responder;
    const std::string cmd(command);

    // is_url picks both the argument name, "url" or "path", and the scope check that applies.
    if (command == "open_url" || command == "open_path") {
      const bool is_url = command == "open_url";
      auto target = take_argument(cmd, is_url ? "url" : "path", args, read_string);
      if (!target) return responder.reject(target.error()), ipc::kTaken;
      auto with = ipc::take_optional_text(cmd, "with", args);
      if (!with) return responder.reject(with.error()), ipc::kTaken;
      const auto& check = is_url ? scope_.url : scope_.path;
      // An unset check refuses every target, the same as a check that returns false.
      if (!check || !check(*target, *with)) {
        responder.reject(is_url ? opener::url_refusal(*target, *with) : opener::path_refusal(*target, *with));
        return ipc::kTaken;
      }
      runtime::spawn(open_task(is_url, std::move(*target), std::move(*with), responder), "opener");
      return ipc::kTaken;
    }
    if (command == "reveal_item_in_dir") {
      auto path = take_argument(cmd, "path", args, read_string);
      if (!path) return responder.reject(path.error()), ipc::kTaken;
      runtime::spawn(reveal_task(std::move(*path), responder), "opener");
      return ipc::kTaken;
    }
    return request;
  }

 private:
  static runtime::Task<void> open_task(bool is_url, std::string target, std::optional<std::string> with,
                                       ipc::Responder responder) {
    // The open blocks, so it runs through run_blocking; the lambda owns moved copies of target and
    // with.
    auto task = runtime::run_blocking([is_url, target = std::move(target), with = std::move(with)] {
      return is_url ? opener::open_url(target, with) : opener::open_path(target, with);
    });
    answer(responder, co_await std::move(task));
  }
  static runtime::Task<void> reveal_task(std::string path, ipc::Responder responder) {
    auto task = runtime::run_blocking([path = std::move(path)] { return opener::reveal_item_in_dir(path); });
    answer(responder, co_await std::move(task));
  }

  opener::Scope scope_;
};

}  // namespace

// Accepts whole numbers from 0 to 255. Both 300 and -1 fail as invalid values, while a string
// fails as an invalid type.
ReadResult<std::uint8_t> read_u8(const Value& v) {
  if (auto u = json::as_unsigned(v)) {
    if (*u > 255) return std::unexpected(ipc::invalid_value_detail(v, "u8"));
    return static_cast<std::uint8_t>(*u);
  }
  if (json::as_negative(v)) return std::unexpected(ipc::invalid_value_detail(v, "u8"));
  return std::unexpected(ipc::invalid_type_detail(v, "u8"));
}

// Every element must pass read_u8, and the first bad one ends decoding with its error, e.g. [1,
// 256] fails on 256.
ReadResult<std::vector<std::uint8_t>> read_bytes(const Value& v) {
  if (!v.is_array()) return std::unexpected(ipc::invalid_type_detail(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto b = read_u8(element);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

ReadResult<std::optional<mqtt::TlsConfig>> read_tls_options(const Value& v) {
  // null means no TLS. Any other malformed input gets the one neither message, whatever part was
  // wrong.
  if (v.is_null()) return std::optional<mqtt::TlsConfig>{};
  const std::string neither = "data did not match any variant of untagged enum TlsOptions";
  if (!v.is_object()) return std::unexpected(neither);

  // A boolean skipVerification decides on its own: false gives no TLS config and true a config
  // with verification off. A non-boolean one is ignored and the ca form is tried.
  if (auto it = v.find("skipVerification"); it != v.end() && it->is_boolean()) {
    if (!it->get<bool>()) return std::optional<mqtt::TlsConfig>{};
    mqtt::TlsConfig tls;
    tls.verify = false;
    return std::optional<mqtt::TlsConfig>(std::move(tls));
  }

  mqtt::TlsConfig tls;
  auto ca = v.find("ca");
  // The second form needs ca as a byte array. alpn, client_cert and client_key are optional, and
  // null counts as absent.
  if (ca == v.end()) return std::unexpected(neither);
  auto ca_bytes = read_bytes(*ca);
  if (!ca_bytes) return std::unexpected(neither);
  tls.ca = std::move(*ca_bytes);
  if (auto alpn = v.find("alpn"); alpn != v.end() && !alpn->is_null()) {
    if (!alpn->is_array()) return std::unexpected(neither);
    for (const auto& name : *alpn) {
      auto bytes = read_bytes(name);
      if (!bytes) return std::unexpected(neither);
      tls.alpn.push_back(std::move(*bytes));
    }
  }
  // Each pair names a field and the member it fills, so both certificate parts share one decoding
  // path.
  for (auto [key, slot] : {std::pair{"client_cert", &tls.client_cert}, std::pair{"client_key", &tls.client_key}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    auto bytes = read_bytes(*it);
    if (!bytes) return std::unexpected(neither);
    *slot = std::move(*bytes);
  }
  return std::optional<mqtt::TlsConfig>(std::move(tls));
}

std::shared_ptr<ipc::Plugin> make_mqtt_plugin(std::shared_ptr<mqtt::Bridge> bridge) {
  return std::make_shared<MqttPlugin>(std::move(bridge));
}

std::shared_ptr<ipc::Plugin> make_opener_plugin(opener::Scope scope) {
  return std::make_shared<OpenerPlugin>(std::move(scope));
}

}  // namespace panelwright
