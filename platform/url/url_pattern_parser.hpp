#pragma once
// Turns the tokens of one pattern component into its parts. Pure; any thread.

#include "platform/url/url_pattern_parts.hpp"
#include "platform/url/url_pattern_tokenizer.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::url::pattern {

// Canonicalises a component's fixed text (its fixed parts, and the prefix and
// suffix of its groups), or fails with why.
using Encoder = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The parts of the component `tokens` (from a strict tokenize) spell, with
// their fixed text canonicalised by `encode`; groups without a name are named
// "0", "1", ... in order. Failure: an unclosed "{", a token where none may
// stand, a repeated group name, or `encode`'s error.
std::expected<std::vector<Part>, std::string> parse_parts(std::vector<Token> tokens, const Options& options,
                                                          const Encoder& encode);

}  // namespace panelwright::url::pattern
