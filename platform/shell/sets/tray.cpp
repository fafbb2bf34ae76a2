#include "platform/shell/sets/factories.hpp"
namespace panelwright::shell::sets {
std::shared_ptr<ipc::Plugin> make_tray_set(std::shared_ptr<Shared>) { return std::make_shared<TableSet>("tray", std::vector<std::pair<std::string, TableSet::Command>>{}); }
}
