#pragma once
// A permission gate that admits the main window's own origins: the program's
// own commands, the event set and the app set's identifier, name and version,
// from the window "main" at the local content origin, at https://localhost:8080/
// (any path) or under the designer address. Everything else is refused with
// "Command NAME not allowed by ACL".

#include "platform/ipc/ipc.hpp"

#include <string>

namespace panelwright::config {

class OriginGate final : public ipc::Gate {
 public:
  explicit OriginGate(std::string designer_url) : designer_url_(std::move(designer_url)) {}
  std::optional<std::string> refuse(const ipc::CallContext& context, std::string_view command) const override;

 private:
  std::string designer_url_;
};

std::string not_allowed_by_acl(std::string_view command);

}  // namespace panelwright::config
