#pragma once
// The page-facing command layers of the two platform plugins: the MQTT bridge
// ("plugin:mqtt|...") and the opener ("plugin:opener|..."). Each reads the
// call's arguments with `take_argument` (error texts name the plugin's command)
// and hands the work to its platform layer; every call is answered once, from
// a runtime task, with null or the failure text.

#include "platform/ipc/ipc.hpp"
#include "platform/plugins/mqtt/bridge.hpp"
#include "platform/plugins/opener/opener.hpp"
#include "src/records.hpp"

#include <memory>

namespace panelwright {

// Readers of the plugins' argument kinds, with the usual "invalid type/value" texts.
ReadResult<std::uint8_t> read_u8(const json::Value& v);
ReadResult<std::vector<std::uint8_t>> read_bytes(const json::Value& v);
// "tlsOptions": {"skipVerification": bool} (false: none) or {"ca", "alpn"?,
// "client_cert"?, "client_key"?}; null gives none.
ReadResult<std::optional<mqtt::TlsConfig>> read_tls_options(const json::Value& v);

// The plugin named "mqtt" over `bridge` (the process-wide one by default).
std::shared_ptr<ipc::Plugin> make_mqtt_plugin(std::shared_ptr<mqtt::Bridge> bridge = mqtt::Bridge::process_bridge());

// The plugin named "opener": opens what `scope` admits; its page script opens
// external links.
std::shared_ptr<ipc::Plugin> make_opener_plugin(opener::Scope scope);

}  // namespace panelwright
