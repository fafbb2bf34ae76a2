#pragma once
// The texts generated from a component's parts: its canonical pattern text and
// the regular expression std::regex matches it with. Pure; any thread.

#include "platform/url/url_pattern_parts.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace panelwright::url::pattern {

// The canonical pattern text of `parts` ("/app/:page"), with a group written
// in "{...}" only where it is needed to read back as the same parts.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options);

// The regular expression of `parts`, "^...$", with one capturing group per
// part that is not fixed, in order. Used for components with
// regular-expression groups.
std::string generate_regexp(const std::vector<Part>& parts, const Options& options);

// Escapes of a regular expression in Unicode mode: a letter after "\" must
// name a class, a control or a code point; other letters are errors there.
bool valid_regexp_escapes(std::string_view re);

}  // namespace panelwright::url::pattern
