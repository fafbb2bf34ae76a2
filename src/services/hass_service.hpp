#pragma once
// The Home Assistant entity query: `hass_fetch_entities` (declared in
// commands.hpp) and what it is made of.

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace panelwright::services {

// The status text of a non-success answer: the code, a blank and its reason
// phrase, or "<unknown status code>" for a code without one.
std::string status_text(std::uint16_t status);

// The address as the progress line prints it: the bytes that the URL parser
// reads as a password are replaced by "***"; every other byte is kept as given.
std::string address_for_display(std::string_view address);

// `hass_fetch_entities` with the HTTP client's options given; tests use it to
// trust a throwaway CA. Prints the progress line, never the token.
runtime::Task<std::expected<json::Value, std::string>> fetch_entities(std::string hassurl, std::string token,
                                                                      http::ClientOptions options);

}  // namespace panelwright::services
