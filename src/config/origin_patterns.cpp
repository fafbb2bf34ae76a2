// The compiled patterns of a grant: window and web-view labels, and the remote
// origins.
#include "src/config/permission_table.hpp"

namespace panelwright::config {

CallerOrigin CallerOrigin::remote(std::string_view full_url) {
  // An overlong address is not even copied: it can only be refused.
  if (full_url.size() > kMaxCallerUrlLength) return {false, {}, std::nullopt};
  CallerOrigin caller{false, std::string(full_url), std::nullopt};
  if (auto parsed = url::parse(caller.url)) caller.parsed = std::move(*parsed);
  return caller;
}

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  auto compiled = url::GlobPattern::compile(text);
  if (!compiled) return std::unexpected("invalid label pattern " + std::string(text) + ": " + compiled.error());
  LabelPattern p;
  p.text_ = std::string(text);
  p.compiled_ = std::make_shared<const url::GlobPattern>(std::move(*compiled));
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return compiled_ && compiled_->matches(label); }

OriginRule OriginRule::local() { return OriginRule(); }

std::expected<std::string, std::string> literal_origin_text(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::unexpected("invalid origin address " + std::string(address) + ": " + parsed.error());
  return url::literal_constructor_string(*parsed);
}

std::expected<OriginRule, std::string> OriginRule::remote(std::string_view text) {
  auto init = url::parse_constructor_string(text);
  if (!init) return std::unexpected("invalid origin pattern " + std::string(text) + ": " + init.error());
  // An origin admits every page under it: whatever query and fragment, and any
  // path when the text names none or only the root.
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  auto compiled = url::UrlPattern::compile(*init);
  if (!compiled) return std::unexpected("invalid origin pattern " + std::string(text) + ": " + compiled.error());
  OriginRule rule;
  rule.text_ = std::string(text);
  rule.compiled_ = std::move(*compiled);
  return rule;
}

bool OriginRule::matches(const CallerOrigin& caller) const {
  if (!compiled_) return caller.local;
  if (caller.local || !caller.parsed) return false;
  return compiled_->test(*caller.parsed);
}

}  // namespace panelwright::config
