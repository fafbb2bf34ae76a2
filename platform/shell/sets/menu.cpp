#include "platform/shell/sets/factories.hpp"
namespace panelwright::shell::sets {
std::shared_ptr<ipc::Plugin> make_menu_set(std::shared_ptr<Shared>) { return std::make_shared<TableSet>("menu", std::vector<std::pair<std::string, TableSet::Command>>{}); }
}
