/*
 * Returns the address compiled in through the PANELWRIGHT_DESIGNER_URL macro.
 */
#include "src/config/designer_url.hpp"

namespace panelwright::config {

std::string_view designer_url() { return PANELWRIGHT_DESIGNER_URL; }

}  // namespace panelwright::config
