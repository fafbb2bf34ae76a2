#pragma once
// The menu set's argument that other sets read too: a menu or menu item named
// by its resource id.

#include "platform/shell/sets/factories.hpp"
#include "platform/shell/sets/menu_node.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace panelwright::shell::sets {

// The menu named by an argument: {rid} or [rid, kind] or a rid.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_argument(const Shared& shared, const Args& args,
                                                                    std::string_view key, const json::Value& value);

}  // namespace panelwright::shell::sets
