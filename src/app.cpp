#include "src/app.hpp"

namespace panelwright {

int run() { return 0; }

}  // namespace panelwright
