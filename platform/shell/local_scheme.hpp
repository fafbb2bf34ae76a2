#pragma once
// The scheme of the application's own content (see kLocalScheme): pages are
// served from the context's assets, with the configured security headers; a
// path that no asset answers gives status 500 and "asset not found: PATH".

#include "platform/shell/config.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace panelwright::shell {

// Registers the scheme on `web_context`, secure and CORS-enabled. `context`
// must outlive the web context. Main thread only.
void register_local_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace panelwright::shell
