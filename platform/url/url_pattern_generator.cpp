/*
 * Turns a component's parsed parts back into text in two forms: a pattern string that reads back
 * as the same parts, and an anchored regular expression with one capturing group per non-fixed
 * part. The pattern writer checks each part's neighbours to decide where braces, an explicit
 * regexp or a backslash are needed.
 */
#include "platform/url/url_pattern_generator.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/url_pattern_tokenizer.hpp"

namespace panelwright::url::pattern {
namespace {

using text::code_point_at;

// Decodes only the first code point, to tell whether text placed right after ":name" would read
// back as more of the name.
bool starts_with_name_code_point(std::string_view s) {
  if (s.empty()) return false;
  std::size_t next = 0;
  return is_name_code_point(code_point_at(s, 0, next), false);
}

}  // namespace

std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::fixed) {
      if (part.modifier == Modifier::none) {
        result += escape_pattern(part.value);
      } else {
        result += "{" + escape_pattern(part.value) + "}" + modifier_text(part.modifier);
      }
      continue;
    }
    // Names starting with a digit are the ones the parser numbers for unnamed groups, so they are
    // not written out.
    bool custom_name = !part.name.empty() && !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A bare ":name" followed directly by name characters or by an unnamed group would read back
    // with that text joined to the name or taken as its regexp or modifier; e.g. ":id" then fixed
    // "x" must print as "{:id}x".
    if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard && part.modifier == Modifier::none &&
        next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::fixed) {
        needs_grouping = starts_with_name_code_point(next->value);
      } else {
        needs_grouping = !next->name.empty() && is_ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
    // Without braces, a fixed text ending in the default prefix would give that character to this
    // prefixless part on reading back, e.g. "/app/" then ":id" with prefix "/".
    if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::fixed &&
        !previous->value.empty() && !options.prefix.empty() && previous->value.ends_with(options.prefix))
      needs_grouping = true;
    if (needs_grouping) result += "{";
    result += escape_pattern(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::segment_wildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::full_wildcard) {
      // An unnamed full wildcard prints as "*" only where it cannot be read as the previous part's
      // modifier; otherwise its regexp is written in parentheses.
      if (!custom_name && (!previous || previous->type == PartType::fixed || previous->modifier != Modifier::none ||
                           needs_grouping || !part.prefix.empty()))
        result += "*";
      else
        result += "(" + std::string(kFullWildcard) + ")";
    }
    // The part is already in braces since its suffix is non-empty; the backslash keeps suffix
    // letters out of the name.
    if (part.type == PartType::segment_wildcard && custom_name && starts_with_name_code_point(part.suffix))
      result += "\\";
    result += escape_pattern(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_text(part.modifier);
  }
  return result;
}

std::string generate_regexp(const std::vector<Part>& parts, const Options& options) {
  std::string result = "^";
  const std::string segment = options.delimiter.empty() ? std::string("[\\s\\S]+?") : segment_wildcard_regexp(options);
  for (const Part& part : parts) {
    if (part.type == PartType::fixed) {
      if (part.modifier == Modifier::none)
        result += escape_regexp(part.value);
      else
        result += "(?:" + escape_regexp(part.value) + ")" + modifier_text(part.modifier);
      continue;
    }
    std::string value = part.type == PartType::segment_wildcard ? segment
                        : part.type == PartType::full_wildcard  ? std::string(kFullWildcard)
                                                                : part.value;
    // Repeated bare parts put the repetition inside the group, so it captures the whole run rather
    // than the last iteration.
    if (part.prefix.empty() && part.suffix.empty()) {
      if (part.modifier == Modifier::none || part.modifier == Modifier::optional)
        result += "(" + value + ")" + modifier_text(part.modifier);
      else
        result += "((?:" + value + ")" + modifier_text(part.modifier) + ")";
      continue;
    }
    std::string prefix = escape_regexp(part.prefix), suffix = escape_regexp(part.suffix);
    if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
      result += "(?:" + prefix + "(" + value + ")" + suffix + ")" + modifier_text(part.modifier);
      continue;
    }
    // E.g. prefix "/", empty suffix and "+" give "(?:/((?:V)(?:/(?:V))*))": one group spans every
    // iteration; "*" adds a trailing "?".
    result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
    if (part.modifier == Modifier::zero_or_more) result += "?";
  }
  return result + "$";
}

bool valid_regexp_escapes(std::string_view re) {
  for (std::size_t i = 0; i + 1 < re.size(); ++i) {
    if (re[i] != '\\') continue;
    // Skipping the escaped character makes "\\\\" one escape, so a following letter is not taken
    // as escaped.
    char e = re[++i];
    if (is_ascii_alpha(static_cast<unsigned char>(e)) &&
        std::string_view("bBdDwWsSfnrtvcxupPkq").find(e) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace panelwright::url::pattern
