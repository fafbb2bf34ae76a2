#pragma once
// Matches a component's text against its parts without a regular-expression
// engine, for components without regular-expression groups. It finds the match
// and the groups std::regex would for the generated expression, in time at
// most quadratic in the text's length, with a stack depth that grows with the
// number of parts, not with the text. Pure; any thread.

#include "platform/url/url_pattern_parts.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace panelwright::url::pattern {

// Where a group matched in the text: [first, second), or nothing when it took
// no part in the match.
using Span = std::optional<std::pair<std::size_t, std::size_t>>;

// Whether the whole of `text` matches `parts`; on a match `groups` holds the
// span of each part that is not fixed, in order. Repetitions are followed at
// most 2,000 deep (a repeated group with a prefix or suffix, "/:seg+", or a
// repeated fixed text, "{ab}*"); a text it could only match deeper does not
// match.
// REQUIRES: no part of type `PartType::regexp`; `groups` holds one empty
// element per part that is not fixed.
bool match_parts(const std::vector<Part>& parts, std::string_view text, const Options& options,
                 std::vector<Span>& groups);

}  // namespace panelwright::url::pattern
