/*
 * Builds a component's parts from its tokens in one left-to-right pass, reading a few tokens at a
 * cursor to tell a group, a braced group or plain text apart. Literal characters gather in a
 * pending buffer and become one encoded fixed part whenever a group is added or input ends, so
 * adjacent text merges. Unnamed groups get numeric names in order; any encoder failure, duplicate
 * name or misplaced token ends the parse with an error message.
 */
#include "platform/url/url_pattern_parser.hpp"

namespace panelwright::url::pattern {
namespace {

using Fail = std::unexpected<std::string>;

class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const Options& options, const Encoder& encode)
      : tokens_(std::move(tokens)), options_(options), encode_(encode), segment_(segment_wildcard_regexp(options)) {}

  std::expected<std::vector<Part>, std::string> run() {
    while (index_ < tokens_.size()) {
      const Token* char_token = consume(Tok::ch);
      const Token* name_token = consume(Tok::name);
      const Token* wild = consume_regexp_or_wildcard(name_token);
      if (name_token || wild) {
        std::string prefix = char_token ? char_token->value : "";
        // Only the default prefix binds to a group; with prefix "/", "-:id" gives fixed "-" and
        // then ":id" with no prefix.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        // Flushing first keeps the fixed text ahead of the new part in order.
        if (auto r = flush_pending(); !r) return Fail(r.error());
        const Token* modifier = consume_modifier();
        if (auto r = add_part(prefix, name_token, wild, "", modifier); !r) return Fail(r.error());
        continue;
      }
      // A char token read above but not followed by a name or wildcard is plain text here.
      const Token* fixed = char_token ? char_token : consume(Tok::escaped_char);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      if (consume(Tok::open)) {
        std::string prefix = consume_text();
        name_token = consume(Tok::name);
        wild = consume_regexp_or_wildcard(name_token);
        std::string suffix = consume_text();
        if (!consume(Tok::close)) return Fail("unclosed '{' in pattern");
        const Token* modifier = consume_modifier();
        if (auto r = add_part(prefix, name_token, wild, suffix, modifier); !r) return Fail(r.error());
        continue;
      }
      if (auto r = flush_pending(); !r) return Fail(r.error());
      // Any token other than text, a group or braces must be the end token here.
      if (!consume(Tok::end)) return Fail("unexpected character in pattern");
    }
    return std::move(parts_);
  }

 private:
  const Token* consume(Tok type) {
    if (index_ < tokens_.size() && tokens_[index_].type == type) return &tokens_[index_++];
    return nullptr;
  }
  const Token* consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = consume(Tok::regexp);
    // After a name, "*" is left for consume_modifier, so ":a*" is a repeated named group rather
    // than a name followed by a wildcard.
    if (!name_token && !t) t = consume(Tok::asterisk);
    return t;
  }
  const Token* consume_modifier() {
    const Token* t = consume(Tok::other_modifier);
    return t ? t : consume(Tok::asterisk);
  }
  std::string consume_text() {
    std::string out;
    for (;;) {
      const Token* t = consume(Tok::ch);
      if (!t) t = consume(Tok::escaped_char);
      if (!t) return out;
      out += t->value;
    }
  }
  std::expected<void, std::string> flush_pending() {
    if (pending_.empty()) return {};
    auto encoded = encode_(pending_);
    if (!encoded) return Fail(encoded.error());
    pending_.clear();
    Part p;
    p.value = std::move(*encoded);
    parts_.push_back(std::move(p));
    return {};
  }
  std::expected<void, std::string> add_part(const std::string& prefix, const Token* name_token, const Token* wild,
                                            const std::string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::none;
    if (modifier_token) {
      modifier = modifier_token->value == "?"   ? Modifier::optional
                 : modifier_token->value == "*" ? Modifier::zero_or_more
                                                : Modifier::one_or_more;
    }
    // Braces holding only text and no modifier, like "{abc}", are plain text and merge into the
    // pending fixed text.
    if (!name_token && !wild && modifier == Modifier::none) {
      pending_ += prefix;
      return {};
    }
    if (auto r = flush_pending(); !r) return r;
    // A braced text with a modifier becomes one fixed part carrying that modifier; "{}" with a
    // modifier adds nothing.
    if (!name_token && !wild) {
      if (prefix.empty()) return {};
      auto encoded = encode_(prefix);
      if (!encoded) return Fail(encoded.error());
      Part p;
      p.value = std::move(*encoded);
      p.modifier = modifier;
      parts_.push_back(std::move(p));
      return {};
    }
    std::string regexp_value;
    if (!wild)
      regexp_value = segment_;
    else if (wild->type == Tok::asterisk)
      regexp_value = kFullWildcard;
    else
      regexp_value = wild->value;
    Part p;
    p.type = PartType::regexp;
    // An explicit regexp equal to the segment or full wildcard is stored as that wildcard type
    // with no value, so both spellings give the same part.
    if (regexp_value == segment_) {
      p.type = PartType::segment_wildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcard) {
      p.type = PartType::full_wildcard;
      regexp_value.clear();
    }
    if (name_token)
      p.name = name_token->value;
    else
      p.name = std::to_string(next_numeric_name_++);
    // Fixed parts have no name and are skipped.
    for (const auto& existing : parts_)
      if (existing.type != PartType::fixed && existing.name == p.name) return Fail("duplicate group name " + p.name);
    auto encoded_prefix = encode_(prefix);
    if (!encoded_prefix) return Fail(encoded_prefix.error());
    auto encoded_suffix = encode_(suffix);
    if (!encoded_suffix) return Fail(encoded_suffix.error());
    p.value = std::move(regexp_value);
    p.modifier = modifier;
    p.prefix = std::move(*encoded_prefix);
    p.suffix = std::move(*encoded_suffix);
    parts_.push_back(std::move(p));
    return {};
  }

  std::vector<Token> tokens_;
  // Held by reference: the options and encoder must outlive the parser, as they do in parse_parts,
  // which runs it at once.
  const Options& options_;
  const Encoder& encode_;
  std::string segment_;
  std::vector<Part> parts_;
  // Literal text read but not yet emitted as a fixed part.
  std::string pending_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

}  // namespace

std::expected<std::vector<Part>, std::string> parse_parts(std::vector<Token> tokens, const Options& options,
                                                          const Encoder& encode) {
  return PatternParser(std::move(tokens), options, encode).run();
}

}  // namespace panelwright::url::pattern
