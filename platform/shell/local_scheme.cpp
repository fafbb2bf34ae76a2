/*
 * Builds and recognises URLs of the application's own scheme, and answers WebKit requests on that
 * scheme from the context's asset store. register_local_scheme passes the Context as the handler's
 * user data, so every request reads the same assets and security headers. The response body is
 * copied out of the asset bytes.
 */
#include "platform/shell/local_scheme.hpp"

#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace panelwright::shell {

std::string local_url(std::string_view path) {
  std::string url(kLocalScheme);
  url += "://localhost/";
  // A leading '/' is dropped so that local_url("/a.html") and local_url("a.html") give the same
  // URL.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += path;
  return url;
}

bool is_local_url(std::string_view url) {
  std::string prefix(kLocalScheme);
  prefix += "://localhost/";
  return url.starts_with(prefix) || url == prefix.substr(0, prefix.size() - 1);
}

namespace {

// The path is tried as it is, then with ".html", then with "/index.html", and finally "index.html"
// is used. For "about" the order is "about", "about.html", "about/index.html", "index.html". A 500
// answer therefore comes only when the store has no "index.html".
void serve_local(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const Context*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  const auto& assets = context.assets;
  const Asset* asset = assets.find(path);
  if (!asset) asset = assets.find(path + ".html");
  if (!asset) asset = assets.find(path + "/index.html");
  if (!asset) asset = assets.find("index.html");

  std::string body;
  int status = 200;
  std::string mime;
  if (asset) {
    body.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    mime = asset->mime_type;
  } else {
    body = "asset not found: " + path;
    status = 500;
    mime = "text/plain";
  }
  gsize size = body.size();
  // The body is copied into the GBytes, and the stream keeps its own reference, so dropping ours
  // here is balanced and the local string may go away.
  GBytes* bytes = g_bytes_new(body.data(), size);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // The configured headers are added to every response from this scheme, the 500 answer included.
  if (!context.config.security.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : context.config.security.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_local_scheme(WebKitWebContext* web_context, const Context& context) {
  const std::string scheme(kLocalScheme);
  // The user data is a gpointer, which is why the const is cast away. serve_local only reads
  // through it.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &serve_local, const_cast<Context*>(&context),
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace panelwright::shell
