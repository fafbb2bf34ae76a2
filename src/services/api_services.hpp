#pragma once
// The plate HTTP API: `api_get` and `api_post` (declared in commands.hpp) and the
// helpers they share. Both commands always resolve with an ApiResponse object
// {"body": ..., "status": N}; nothing is printed.

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/records.hpp"

#include <optional>
#include <string>

namespace panelwright::services {

// "Basic " and the padded base64 of the UTF-8 bytes of user ":" pass. Cannot fail.
std::string basic_auth_header(const ApiConnectionArgs& args);

// "http://" host ":" port "/api/" context, nothing escaped or trimmed; the HTTP
// client's URL parser decides what reaches the plate.
std::string api_url(const ApiConnectionArgs& args);

// `api_get` (no payload) or `api_post` with the HTTP client's options given;
// tests use it to set short limits.
runtime::Task<json::Value> plate_call(ApiConnectionArgs args, std::optional<json::Value> payload,
                                      http::ClientOptions options);

}  // namespace panelwright::services
