// Linked ahead of the product library, so this definition wins over the
// compiled-in address.
#include "src/config/designer_url.hpp"

namespace panelwright::config {

std::string_view designer_url() { return PW_TEST_DESIGNER_URL; }

}  // namespace panelwright::config
