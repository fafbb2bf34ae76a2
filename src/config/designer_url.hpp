#pragma once
// The address of the remote designer page: an https address ending in "/",
// chosen when the program is configured (CMake cache PANELWRIGHT_DESIGNER_URL).

#include <string_view>

namespace panelwright::config {

// The only reader of the compiled-in address: everything else asks here, so a
// build may link its own definition of this function to point elsewhere.
std::string_view designer_url();

}  // namespace panelwright::config
