/*
 * Sends one HTTP request per call to a plate's /api/ endpoint and folds every outcome into a
 * {"body", "status"} object. plate_call turns an optional payload into JSON text. send_to_plate
 * builds a GET, or a POST when there is a body, with basic auth. Client and transport failures
 * become {"error": text} with status 500. An answer that is not JSON keeps the plate's own status.
 */
#include "src/services/api_services.hpp"

#include "platform/codec/base64.hpp"
#include "platform/http/http.hpp"
#include "src/services/commands.hpp"

#include <optional>
#include <utility>

namespace panelwright::services {
namespace {

json::Value api_response(json::Value body, std::uint16_t status) {
  json::Value out = json::Value::object();
  out["body"] = std::move(body);
  out["status"] = static_cast<std::uint64_t>(status);
  return out;
}

json::Value error_body(std::string text) {
  json::Value out = json::Value::object();
  out["error"] = std::move(text);
  return out;
}

// Every client or transport error is reported with status 500 and its text as the body, whatever
// the plate would have answered.
json::Value failure(const http::Error& error) { return api_response(error_body(error.text()), 500); }

// One request to the plate; `body` set makes it a POST with a JSON body.
runtime::Task<json::Value> send_to_plate(ApiConnectionArgs args, std::optional<std::string> body,
                                         http::ClientOptions options) {
  auto client = http::Client::create(std::move(options));
  if (!client) co_return failure(client.error());

  http::Request request;
  request.url = api_url(args);
  request.headers.emplace_back("Authorization", basic_auth_header(args));
  if (body) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }

  auto response = co_await client->send(std::move(request));
  if (!response) co_return failure(response.error());
  auto parsed = response->json();
  // For example, a plate answering 404 with an HTML page gives status 404 and body
  // {"error":"Failed to parse JSON"}.
  if (!parsed) co_return api_response(error_body("Failed to parse JSON"), response->status);
  co_return api_response(std::move(*parsed), response->status);
}

}  // namespace

std::string basic_auth_header(const ApiConnectionArgs& args) {
  // An empty password still keeps the colon: user "admin" encodes "admin:".
  return "Basic " + codec::encode_base64(args.user + ":" + args.pass);
}

std::string api_url(const ApiConnectionArgs& args) {
  return "http://" + args.host + ":" + std::to_string(args.port) + "/api/" + args.context;
}

runtime::Task<json::Value> plate_call(ApiConnectionArgs args, std::optional<json::Value> payload,
                                      http::ClientOptions options) {
  // No payload means a plain request with no body and no content type.
  if (!payload) co_return co_await send_to_plate(std::move(args), std::nullopt, std::move(options));
  auto text = json::write(*payload);
  // The payload came from the page's own JSON, so it can only fail to write
  // when it was built with invalid UTF-8.
  if (!text) co_return failure(http::Error{http::ErrorKind::Builder, std::nullopt});
  co_return co_await send_to_plate(std::move(args), std::move(*text), std::move(options));
}

runtime::Task<json::Value> api_get(ApiConnectionArgs args) {
  // Default client options; only plate_call lets tests pass their own.
  co_return co_await plate_call(std::move(args), std::nullopt, {});
}

runtime::Task<json::Value> api_post(ApiConnectionArgs args, json::Value payload) {
  co_return co_await plate_call(std::move(args), std::move(payload), {});
}

}  // namespace panelwright::services
