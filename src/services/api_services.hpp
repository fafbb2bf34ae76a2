#pragma once
// The plate HTTP API: `api_get` and `api_post` (declared in commands.hpp) and the
// helpers they share. Both commands always resolve with an ApiResponse object
// {"body": ..., "status": N}; nothing is printed.

#include "src/records.hpp"

#include <string>

namespace panelwright::services {

// "Basic " and the padded base64 of the UTF-8 bytes of user ":" pass. Cannot fail.
std::string basic_auth_header(const ApiConnectionArgs& args);

// "http://" host ":" port "/api/" context, nothing escaped or trimmed; the HTTP
// client's URL parser decides what reaches the plate.
std::string api_url(const ApiConnectionArgs& args);

}  // namespace panelwright::services
