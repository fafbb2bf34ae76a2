#include "platform/url/url_pattern.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/url_parser.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <regex>

namespace panelwright::url {
namespace {

using Fail = std::unexpected<std::string>;

using text::code_point_at;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Identifier characters of a group name. Outside ASCII this is an
// approximation without the Unicode tables: letters of every script count,
// while the punctuation, symbol, arrow and emoji blocks do not.
bool is_name_code_point(char32_t c, bool first) {
  if (c < 0x80) {
    if (is_ascii_alpha(c) || c == '_' || c == '$') return true;
    return !first && is_ascii_digit(c);
  }
  if (c == 0x200C || c == 0x200D || c == 0x203F || c == 0x2040) return !first;
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x3003) ||
      (c >= 0xFFF0 && c <= 0xFFFF) || (c >= 0x1F000 && c <= 0x1FAFF))
    return false;
  return true;
}

// Escapes of a regular expression in Unicode mode: a letter after "\" must
// name a class, a control or a code point; other letters are errors there.
bool valid_regexp_escapes(std::string_view re) {
  for (std::size_t i = 0; i + 1 < re.size(); ++i) {
    if (re[i] != '\\') continue;
    char e = re[++i];
    if (is_ascii_alpha(static_cast<unsigned char>(e)) &&
        std::string_view("bBdDwWsSfnrtvcxupPkq").find(e) == std::string_view::npos)
      return false;
  }
  return true;
}

// ---- tokenizer ----

enum class Tok { open, close, regexp, name, ch, escaped_char, other_modifier, asterisk, end, invalid_char };

struct Token {
  Tok type;
  std::size_t index;
  std::string value;
};

std::expected<std::vector<Token>, std::string> tokenize(std::string_view in, bool strict) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  auto add = [&](Tok type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, std::string(in.substr(value_pos, value_len))});
    index = next;
  };
  auto error = [&](std::size_t next, std::size_t value_pos) -> std::expected<void, std::string> {
    if (strict) return Fail("invalid pattern text at offset " + std::to_string(value_pos));
    add(Tok::invalid_char, next, value_pos, next - value_pos);
    return {};
  };
  while (index < in.size()) {
    std::size_t next = 0;
    char32_t cp = code_point_at(in, index, next);
    if (cp == '*') {
      add(Tok::asterisk, next, index, next - index);
    } else if (cp == '+' || cp == '?') {
      add(Tok::other_modifier, next, index, next - index);
    } else if (cp == '\\') {
      if (next >= in.size()) {
        if (auto e = error(next, index); !e) return Fail(e.error());
        continue;
      }
      std::size_t escaped = next;
      code_point_at(in, escaped, next);
      add(Tok::escaped_char, next, escaped, next - escaped);
    } else if (cp == '{') {
      add(Tok::open, next, index, next - index);
    } else if (cp == '}') {
      add(Tok::close, next, index, next - index);
    } else if (cp == ':') {
      std::size_t pos = next, start = next;
      while (pos < in.size()) {
        std::size_t after = 0;
        char32_t c = code_point_at(in, pos, after);
        if (!is_name_code_point(c, pos == start)) break;
        pos = after;
      }
      if (pos <= start) {
        if (auto e = error(start, index); !e) return Fail(e.error());
        continue;
      }
      add(Tok::name, pos, start, pos - start);
    } else if (cp == '(') {
      int depth = 1;
      std::size_t pos = next, start = next;
      bool err = false;
      while (pos < in.size()) {
        std::size_t after = 0;
        char32_t c = code_point_at(in, pos, after);
        if (c >= 0x80 || (pos == start && c == '?')) {
          err = true;
          break;
        }
        if (c == '\\') {
          if (after >= in.size()) {
            err = true;
            break;
          }
          char32_t e = code_point_at(in, after, after);
          if (e >= 0x80) {
            err = true;
            break;
          }
          pos = after;
          continue;
        }
        if (c == ')') {
          if (--depth == 0) {
            pos = after;
            break;
          }
        } else if (c == '(') {
          ++depth;
          if (after >= in.size() || in[after] != '?') {
            err = true;
            break;
          }
        }
        pos = after;
      }
      if (err || depth != 0 || pos - start - 1 == 0) {
        if (auto e = error(start, index); !e) return Fail(e.error());
        continue;
      }
      add(Tok::regexp, pos, start, pos - start - 1);
    } else {
      add(Tok::ch, next, index, next - index);
    }
  }
  tokens.push_back({Tok::end, index, ""});
  return tokens;
}

// ---- pattern parts ----

enum class PartType { fixed, regexp, segment_wildcard, full_wildcard };
enum class Modifier { none, optional, zero_or_more, one_or_more };

struct Part {
  PartType type = PartType::fixed;
  Modifier modifier = Modifier::none;
  std::string value;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct Options {
  std::string delimiter;  // one code point or empty
  std::string prefix;     // one code point or empty
  bool ignore_case = false;
};

using Encoder = std::function<std::expected<std::string, std::string>(std::string_view)>;

std::string escape_regexp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string escape_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string segment_wildcard_regexp(const Options& o) { return "[^" + escape_regexp(o.delimiter) + "]+?"; }
constexpr std::string_view kFullWildcard = ".*";

const char* modifier_text(Modifier m) {
  switch (m) {
    case Modifier::optional:
      return "?";
    case Modifier::zero_or_more:
      return "*";
    case Modifier::one_or_more:
      return "+";
    case Modifier::none:
      break;
  }
  return "";
}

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
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        if (auto r = flush_pending(); !r) return Fail(r.error());
        const Token* modifier = consume_modifier();
        if (auto r = add_part(prefix, name_token, wild, "", modifier); !r) return Fail(r.error());
        continue;
      }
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
    if (!name_token && !wild && modifier == Modifier::none) {
      pending_ += prefix;
      return {};
    }
    if (auto r = flush_pending(); !r) return r;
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
  const Options& options_;
  const Encoder& encode_;
  std::string segment_;
  std::vector<Part> parts_;
  std::string pending_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

bool starts_with_name_code_point(std::string_view s) {
  if (s.empty()) return false;
  std::size_t next = 0;
  return is_name_code_point(code_point_at(s, 0, next), false);
}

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
    bool custom_name = !part.name.empty() && !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard && part.modifier == Modifier::none &&
        next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::fixed) {
        needs_grouping = starts_with_name_code_point(next->value);
      } else {
        needs_grouping = !next->name.empty() && is_ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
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
      if (!custom_name && (!previous || previous->type == PartType::fixed || previous->modifier != Modifier::none ||
                           needs_grouping || !part.prefix.empty()))
        result += "*";
      else
        result += "(" + std::string(kFullWildcard) + ")";
    }
    if (part.type == PartType::segment_wildcard && custom_name && starts_with_name_code_point(part.suffix))
      result += "\\";
    result += escape_pattern(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_text(part.modifier);
  }
  return result;
}

// The regular expression of a component, for components with regular-expression
// groups, which are matched by std::regex.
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
    result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
    if (part.modifier == Modifier::zero_or_more) result += "?";
  }
  return result + "$";
}

// ---- matching without regular expressions ----
//
// A backtracking matcher over the parts that explores the alternatives in the
// order a regular-expression engine would for the generated expression (lazy
// segment wildcards, greedy full wildcards and modifiers), so groups capture
// the same text. Recursion depth grows with the number of parts and with the
// repetitions of a repeated fixed text ("{ab}*", at most 2,000), never with
// the length of the text otherwise.
//
// Plain backtracking takes exponential time on patterns such as "/:a*:b*!",
// where every way of cutting the text into pieces is tried before the "!"
// fails. The matcher therefore remembers the states it has seen fail: a part
// started at a position, and the end of an iteration of a repeated group.
// Whether such a state leads to a match depends only on where it is, not on
// how it was reached, so no failed state is explored twice and a component is
// matched in time at most quadratic in its length. A repeated group without
// prefix or suffix ("((?:R)*)") is one greedy run, whose ends are tried
// directly. Only failed branches are pruned and the order of exploration is
// kept, so the match found and its groups are those of the full search.

template <typename F>
class FnRef;
template <typename R, typename... A>
class FnRef<R(A...)> {
 public:
  template <typename F>
  FnRef(F& f) : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};
using Cont = FnRef<bool(std::size_t)>;

using Span = std::optional<std::pair<std::size_t, std::size_t>>;

// Where "." stops matching: the first line terminator at or after `pos`.
std::size_t line_end(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos; i < text.size();) {
    std::size_t next = 0;
    char32_t c = code_point_at(text, i, next);
    if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) return i;
    i = next;
  }
  return text.size();
}

// Each repetition of a repeated group nests one level deeper, so a text that
// would need more repetitions than this does not match rather than exhaust
// the stack.
constexpr std::size_t kMaxRepetitions = 2000;

// std::regex recurses once or more per character; components matched by it
// do not match longer texts.
constexpr std::size_t kMaxRegexText = 4096;

class Matcher {
 public:
  Matcher(const std::vector<Part>& parts, std::string_view text, const Options& options, std::vector<Span>& groups)
      : parts_(parts),
        text_(text),
        options_(options),
        groups_(groups),
        failed_start_(parts.size()),
        iteration_seen_(parts.size()) {}

  bool matches() { return run(0, 0, 0); }

 private:
  bool lit(std::size_t pos, std::string_view s, std::size_t& end) const {
    if (text_.size() - pos < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char a = text_[pos + i], b = s[i];
      if (a == b) continue;
      if (!options_.ignore_case) return false;
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(a) != lower(b)) return false;
    }
    end = pos + s.size();
    return true;
  }

  // The wildcard itself: ends in the order the engine tries them.
  bool wildcard(const Part& p, std::size_t pos, Cont k) const {
    if (p.type == PartType::segment_wildcard) {
      std::size_t end = pos;
      while (end < text_.size()) {
        std::size_t next = 0;
        code_point_at(text_, end, next);
        if (!options_.delimiter.empty() && text_.substr(end, next - end) == options_.delimiter) return false;
        end = next;
        if (k(end)) return true;
      }
      return false;
    }
    // Greedy: from the furthest end (the first line terminator) back to `pos`,
    // one code point at a time.
    std::size_t end = line_end(text_, pos);
    for (;;) {
      if (k(end)) return true;
      if (end == pos) return false;
      do --end;
      while (end > pos && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80);
    }
  }

  // How far one run of the wildcard's characters reaches from `pos`: to the
  // next delimiter for a segment wildcard, to the next line terminator for a
  // full one.
  std::size_t wildcard_reach(const Part& p, std::size_t pos) const {
    if (p.type != PartType::segment_wildcard) return line_end(text_, pos);
    if (options_.delimiter.empty()) return text_.size();
    std::size_t at = text_.find(options_.delimiter, pos);
    return at == std::string_view::npos ? text_.size() : at;
  }

  // The end of the first code point at `pos`, or past `limit` when there is
  // none before it.
  std::size_t first_end(std::size_t pos, std::size_t limit) const {
    if (pos >= limit) return limit + 1;
    std::size_t next = 0;
    code_point_at(text_, pos, next);
    return next;
  }

  // The parts after `index` from `pos`.
  bool rest(std::size_t index, std::size_t pos, std::size_t group) { return run(index + 1, pos, group); }

  // The ends one more iteration of a repeated group with a prefix or suffix
  // can reach from `end` (suffix, prefix, then the wildcard), in the order the
  // engine tries them.
  class Iterations {
   public:
    Iterations(const Matcher& m, const Part& p, std::size_t end)
        : m_(m), segment_(p.type == PartType::segment_wildcard) {
      std::size_t a = 0, b = 0;
      if (!m.lit(end, p.suffix, a) || !m.lit(a, p.prefix, b)) return;
      low_ = b;
      next_ = segment_ ? b : line_end(m.text_, b);
      open_ = true;
    }
    bool take(std::size_t& out) {
      if (!open_) return false;
      if (segment_) {
        if (next_ >= m_.text_.size()) return open_ = false;
        std::size_t after = 0;
        code_point_at(m_.text_, next_, after);
        if (!m_.options_.delimiter.empty() && m_.text_.substr(next_, after - next_) == m_.options_.delimiter)
          return open_ = false;
        out = next_ = after;
        return true;
      }
      out = next_;
      if (next_ == low_)
        open_ = false;
      else {
        do --next_;
        while (next_ > low_ && (static_cast<unsigned char>(m_.text_[next_]) & 0xC0) == 0x80);
      }
      return true;
    }

   private:
    const Matcher& m_;
    bool segment_;
    bool open_ = false;
    std::size_t low_ = 0, next_ = 0;
  };

  // (suffix prefix R)* after a first R that ended at `first`: greedy; an empty
  // iteration ends it. A depth-first search with its own stack, one frame per
  // iteration, so the call stack does not grow with the text; it goes at most
  // kMaxRepetitions iterations deep. Where the search goes from an iteration's
  // end does not depend on where the part started, so an end explored once
  // has failed for good and is not explored again.
  bool more_from(std::size_t index, std::size_t first, Cont k) {
    const Part& p = parts_[index];
    auto& seen = iteration_seen_[index];
    if (seen.empty()) seen.assign(text_.size() + 1, false);
    if (seen[first]) return false;
    struct Frame {
      std::size_t end;
      Iterations next;
    };
    std::vector<Frame> stack;
    stack.push_back({first, Iterations(*this, p, first)});
    seen[first] = true;
    while (!stack.empty()) {
      Frame& top = stack.back();
      std::size_t e2 = 0;
      if (top.next.take(e2)) {
        if (e2 == top.end || seen[e2] || stack.size() >= kMaxRepetitions) continue;
        seen[e2] = true;
        stack.push_back({e2, Iterations(*this, p, e2)});
        continue;
      }
      if (k(top.end)) return true;
      stack.pop_back();
    }
    return false;
  }

  bool run(std::size_t index, std::size_t pos, std::size_t group) {
    if (index == parts_.size()) return pos == text_.size();
    auto& failed = failed_start_[index];
    if (!failed.empty() && failed[pos]) return false;
    if (run_part(index, pos, group)) return true;
    if (failed.empty()) failed.assign(text_.size() + 1, false);
    failed[pos] = true;
    return false;
  }

  bool run_part(std::size_t index, std::size_t pos, std::size_t group) {
    const Part& p = parts_[index];
    if (p.type == PartType::fixed) {
      // (?:value) with its modifier; greedy.
      if (p.modifier == Modifier::none) {
        std::size_t end = 0;
        return lit(pos, p.value, end) && rest(index, end, group);
      }
      std::function<bool(std::size_t, std::size_t)> reps = [&](std::size_t at, std::size_t count) -> bool {
        if (count > kMaxRepetitions) return false;
        bool many = p.modifier == Modifier::zero_or_more || p.modifier == Modifier::one_or_more;
        std::size_t end = 0;
        if ((count == 0 || many) && lit(at, p.value, end) && !(end == at && count >= 1)) {
          if (reps(end, count + 1)) return true;
        }
        if (count == 0 && (p.modifier == Modifier::none || p.modifier == Modifier::one_or_more)) return false;
        return rest(index, at, group);
      };
      return reps(pos, 0);
    }
    Span saved = groups_[group];
    auto capture_then_rest = [&](std::size_t from, std::size_t to, std::size_t end) {
      groups_[group] = std::make_pair(from, to);
      if (rest(index, end, group + 1)) return true;
      groups_[group] = saved;
      return false;
    };
    const bool bare = p.prefix.empty() && p.suffix.empty();
    if (bare && (p.modifier == Modifier::zero_or_more || p.modifier == Modifier::one_or_more)) {
      // ((?:R)*) or ((?:R)+): the group holds the whole run. Iterations of R
      // can end at every position R's characters reach, and the engine's
      // depth-first search leaves the run at the furthest of them first, then
      // one code point shorter each time. That is one greedy run; trying its
      // ends directly needs neither an iteration count nor recursion.
      const std::size_t furthest = wildcard_reach(p, pos);
      const std::size_t shortest = p.modifier == Modifier::one_or_more ? first_end(pos, furthest) : pos;
      if (shortest > furthest) return false;
      for (std::size_t end = furthest;;) {
        if (capture_then_rest(pos, end, end)) return true;
        if (end == shortest) return false;
        do --end;
        while (end > shortest && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80);
      }
    }
    if (p.modifier == Modifier::none || p.modifier == Modifier::optional) {
      std::size_t start = 0;
      bool prefix_ok = lit(pos, p.prefix, start);
      if (prefix_ok) {
        auto after = [&](std::size_t end) {
          std::size_t after_suffix = 0;
          return lit(end, p.suffix, after_suffix) && capture_then_rest(start, end, after_suffix);
        };
        if (wildcard(p, start, Cont(after))) return true;
      }
      if (p.modifier == Modifier::optional) return rest(index, pos, group + 1);
      return false;
    }
    // (?:prefix((?:R)(?:suffix prefix(?:R))*)suffix) with "?" for zero-or-more.
    std::size_t start = 0;
    if (lit(pos, p.prefix, start)) {
      auto done = [&](std::size_t end) {
        std::size_t after_suffix = 0;
        return lit(end, p.suffix, after_suffix) && capture_then_rest(start, end, after_suffix);
      };
      auto first = [&](std::size_t end) { return more_from(index, end, Cont(done)); };
      if (wildcard(p, start, Cont(first))) return true;
    }
    if (p.modifier == Modifier::zero_or_more) return rest(index, pos, group + 1);
    return false;
  }

  const std::vector<Part>& parts_;
  std::string_view text_;
  const Options& options_;
  std::vector<Span>& groups_;  // one per non-fixed part, in order
  // Per part, sized to the text on first use: the positions at which the part
  // is known to fail when started there, and for a repeated group with a
  // prefix or suffix the iteration ends already explored.
  std::vector<std::vector<bool>> failed_start_;
  std::vector<std::vector<bool>> iteration_seen_;
};

// ---- components ----

struct Component {
  std::string pattern;
  std::vector<Part> parts;
  std::vector<std::string> names;
  Options options;
  bool has_regexp = false;
  std::optional<std::regex> regex;

  bool match(std::string_view text, ComponentMatch* out) const {
    std::vector<Span> spans(names.size());
    if (regex) {
      if (text.size() > kMaxRegexText) return false;
      std::match_results<std::string_view::const_iterator> m;
      if (!std::regex_match(text.begin(), text.end(), m, *regex)) return false;
      for (std::size_t i = 0; i < names.size() && i + 1 < m.size(); ++i)
        if (m[i + 1].matched)
          spans[i] = std::make_pair(static_cast<std::size_t>(m[i + 1].first - text.begin()),
                                    static_cast<std::size_t>(m[i + 1].second - text.begin()));
    } else {
      Matcher matcher(parts, text, options, spans);
      if (!matcher.matches()) return false;
    }
    if (out) {
      out->input = std::string(text);
      out->groups.clear();
      for (std::size_t i = 0; i < names.size(); ++i) {
        std::optional<std::string> value;
        if (spans[i]) value = std::string(text.substr(spans[i]->first, spans[i]->second - spans[i]->first));
        out->groups.emplace_back(names[i], std::move(value));
      }
    }
    return true;
  }
};

std::expected<Component, std::string> compile_component(std::string_view input, const Encoder& encode,
                                                        const Options& options) {
  auto tokens = tokenize(input, true);
  if (!tokens) return Fail(tokens.error());
  PatternParser parser(std::move(*tokens), options, encode);
  auto parts = parser.run();
  if (!parts) return Fail(parts.error());
  Component c;
  c.options = options;
  for (const auto& p : *parts) {
    if (p.type != PartType::fixed) c.names.push_back(p.name);
    if (p.type == PartType::regexp) c.has_regexp = true;
  }
  c.pattern = generate_pattern_string(*parts, options);
  if (c.has_regexp) {
    for (const auto& p : *parts)
      if (p.type == PartType::regexp && !valid_regexp_escapes(p.value))
        return Fail("invalid regular expression in pattern " + std::string(input));
    auto flags = std::regex::ECMAScript;
    if (options.ignore_case) flags |= std::regex::icase;
    try {
      c.regex.emplace(generate_regexp(*parts, options), flags);
    } catch (const std::regex_error&) {
      return Fail("invalid regular expression in pattern " + std::string(input));
    }
  }
  c.parts = std::move(*parts);
  return c;
}

// ---- canonicalising the fixed text of each component ----

std::expected<std::string, std::string> canonical_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  auto u = parse(std::string(value) + "://dummy.invalid/");
  if (!u) return Fail("invalid protocol " + std::string(value));
  return u->scheme_;
}

std::expected<std::string, std::string> canonical_userinfo(std::string_view value) {
  std::string out;
  percent_encode_append(out, value, EncodeSet::userinfo);
  return out;
}

std::expected<std::string, std::string> canonical_hostname(std::string_view value, bool opaque) {
  if (value.empty()) return std::string();
  Url dummy;
  if (!opaque) dummy.scheme_ = "https";
  if (auto r = parse_with_override(value, dummy, ParseState::hostname); !r)
    return Fail("invalid hostname " + std::string(value));
  return dummy.host_.value_or("");
}

std::expected<std::string, std::string> canonical_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    bool hex = is_ascii_digit(static_cast<unsigned char>(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    if (!hex && c != '[' && c != ']' && c != ':') return Fail("invalid IPv6 hostname " + std::string(value));
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

std::expected<std::string, std::string> canonical_port(std::string_view value, std::string_view protocol) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.scheme_ = std::string(protocol);
  if (auto r = parse_with_override(value, dummy, ParseState::port); !r)
    return Fail("invalid port " + std::string(value));
  return dummy.port_ ? std::to_string(*dummy.port_) : std::string();
}

std::expected<std::string, std::string> canonical_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  bool leading_slash = value[0] == '/';
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  Url dummy;
  if (auto r = parse_with_override(modified, dummy, ParseState::path_start); !r)
    return Fail("invalid pathname " + std::string(value));
  std::string out = serialize_path(dummy);
  if (!leading_slash) out.erase(0, 2);
  return out;
}

std::expected<std::string, std::string> canonical_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.opaque_path_ = true;
  dummy.path_.assign(1, std::string());
  if (auto r = parse_with_override(value, dummy, ParseState::opaque_path); !r)
    return Fail("invalid pathname " + std::string(value));
  return serialize_path(dummy);
}

std::expected<std::string, std::string> canonical_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.query_ = "";
  if (auto r = parse_with_override(value, dummy, ParseState::query); !r)
    return Fail("invalid search " + std::string(value));
  return dummy.query_.value_or("");
}

std::expected<std::string, std::string> canonical_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url dummy;
  dummy.fragment_ = "";
  if (auto r = parse_with_override(value, dummy, ParseState::fragment); !r)
    return Fail("invalid hash " + std::string(value));
  return dummy.fragment_.value_or("");
}

bool is_ipv6_hostname_pattern(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || (s[0] == '{' && s[1] == '[') || (s[0] == '\\' && s[1] == '[');
}

constexpr std::array<std::string_view, 6> kSpecial{"ftp", "file", "http", "https", "ws", "wss"};

bool matches_special_scheme(const Component& protocol) {
  for (auto s : kSpecial)
    if (protocol.match(s, nullptr)) return true;
  return false;
}

// ---- the constructor string ----

enum class CState { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

class ConstructorParser {
 public:
  explicit ConstructorParser(std::string_view input) : input_(input) {}

  std::expected<PatternInit, std::string> run() {
    auto tokens = tokenize(input_, false);
    if (!tokens) return Fail(tokens.error());
    tokens_ = std::move(*tokens);
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == Tok::end) {
        if (state_ == CState::init) {
          rewind();
          if (is_hash_prefix())
            change_state(CState::hash, 1);
          else if (is_search_prefix())
            change_state(CState::search, 1);
          else
            change_state(CState::pathname, 0);
          index_ += increment_;
          continue;
        }
        if (state_ == CState::authority) {
          rewind();
          state_ = CState::hostname;
          index_ += increment_;
          continue;
        }
        change_state(CState::done, 0);
        break;
      }
      if (tokens_[index_].type == Tok::open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == Tok::close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case CState::init:
          if (is_char(index_, ":")) {
            rewind();
            state_ = CState::protocol;
          }
          break;
        case CState::protocol:
          if (is_char(index_, ":")) {
            if (auto r = compute_special_flag(); !r) return Fail(r.error());
            CState next = CState::pathname;
            std::size_t skip = 1;
            if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
              next = CState::authority;
              skip = 3;
            } else if (special_) {
              next = CState::authority;
            }
            change_state(next, skip);
          }
          break;
        case CState::authority:
          if (is_char(index_, "@")) {
            rewind();
            state_ = CState::username;
          } else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix()) {
            rewind();
            state_ = CState::hostname;
          }
          break;
        case CState::username:
          if (is_char(index_, ":"))
            change_state(CState::password, 1);
          else if (is_char(index_, "@"))
            change_state(CState::hostname, 1);
          break;
        case CState::password:
          if (is_char(index_, "@")) change_state(CState::hostname, 1);
          break;
        case CState::hostname:
          if (is_char(index_, "["))
            ++ipv6_depth_;
          else if (is_char(index_, "]"))
            --ipv6_depth_;
          else if (is_char(index_, ":") && ipv6_depth_ == 0)
            change_state(CState::port, 1);
          else if (is_char(index_, "/"))
            change_state(CState::pathname, 0);
          else if (is_search_prefix())
            change_state(CState::search, 1);
          else if (is_hash_prefix())
            change_state(CState::hash, 1);
          break;
        case CState::port:
          if (is_char(index_, "/"))
            change_state(CState::pathname, 0);
          else if (is_search_prefix())
            change_state(CState::search, 1);
          else if (is_hash_prefix())
            change_state(CState::hash, 1);
          break;
        case CState::pathname:
          if (is_search_prefix())
            change_state(CState::search, 1);
          else if (is_hash_prefix())
            change_state(CState::hash, 1);
          break;
        case CState::search:
          if (is_hash_prefix()) change_state(CState::hash, 1);
          break;
        case CState::hash:
        case CState::done:
          break;
      }
      index_ += increment_;
    }
    if (result_.hostname && !result_.port) result_.port = "";
    return std::move(result_);
  }

 private:
  const Token& safe(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }
  bool is_char(std::size_t i, std::string_view value) const {
    const Token& t = safe(i);
    return t.value == value && (t.type == Tok::ch || t.type == Tok::escaped_char || t.type == Tok::invalid_char);
  }
  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    Tok prev = safe(index_ - 1).type;
    return !(prev == Tok::name || prev == Tok::regexp || prev == Tok::close || prev == Tok::asterisk);
  }
  bool is_hash_prefix() const { return is_char(index_, "#"); }
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  std::string component_string() const {
    std::size_t start = safe(component_start_).index;
    std::size_t end = tokens_[index_].index;
    return std::string(input_.substr(start, end - start));
  }
  std::optional<std::string>* field(CState s) {
    switch (s) {
      case CState::protocol:
        return &result_.protocol;
      case CState::username:
        return &result_.username;
      case CState::password:
        return &result_.password;
      case CState::hostname:
        return &result_.hostname;
      case CState::port:
        return &result_.port;
      case CState::pathname:
        return &result_.pathname;
      case CState::search:
        return &result_.search;
      case CState::hash:
        return &result_.hash;
      default:
        return nullptr;
    }
  }
  void change_state(CState next, std::size_t skip) {
    if (auto* f = field(state_)) *f = component_string();
    auto before = [&](CState limit) { return state_ != CState::init && state_ <= limit; };
    if (state_ != CState::init && next != CState::done) {
      if (before(CState::password) && next >= CState::port && !result_.hostname) result_.hostname = "";
      if (before(CState::port) && next >= CState::search && !result_.pathname) result_.pathname = special_ ? "/" : "";
      if (before(CState::pathname) && next == CState::hash && !result_.search) result_.search = "";
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }
  std::expected<void, std::string> compute_special_flag() {
    Options defaults;
    auto protocol = compile_component(component_string(), canonical_protocol, defaults);
    if (!protocol) return Fail(protocol.error());
    special_ = matches_special_scheme(*protocol);
    return {};
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  PatternInit result_;
  std::size_t component_start_ = 0, index_ = 0, increment_ = 1;
  int group_depth_ = 0, ipv6_depth_ = 0;
  bool special_ = false;
  CState state_ = CState::init;
};

bool is_absolute_pathname(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  return s.size() >= 2 && (s[0] == '\\' || s[0] == '{') && s[1] == '/';
}

// Fills the components of a pattern init from its base URL and strips the
// delimiters of its own components.
std::expected<PatternInit, std::string> process_init(const PatternInit& init) {
  PatternInit result;
  if (init.base_url) {
    auto base = parse(*init.base_url);
    if (!base) return Fail("invalid base URL " + *init.base_url);
    const bool p = init.protocol.has_value(), h = init.hostname.has_value(), o = init.port.has_value(),
               pa = init.pathname.has_value(), s = init.search.has_value();
    if (!p) result.protocol = escape_pattern(base->scheme_);
    if (!p && !h) result.hostname = escape_pattern(base->host_.value_or(""));
    if (!p && !h && !o) result.port = base->port_ ? std::to_string(*base->port_) : "";
    if (!p && !h && !o && !pa) result.pathname = escape_pattern(serialize_path(*base));
    if (!p && !h && !o && !pa && !s) result.search = escape_pattern(base->query_.value_or(""));
    if (!p && !h && !o && !pa && !s && !init.hash) result.hash = escape_pattern(base->fragment_.value_or(""));
    if (init.pathname && !base->opaque_path_ && !is_absolute_pathname(*init.pathname)) {
      std::string base_path = escape_pattern(serialize_path(*base));
      std::size_t slash = base_path.rfind('/');
      if (slash != std::string::npos)
        result.pathname = base_path.substr(0, slash + 1) + *init.pathname;
      else
        result.pathname = init.pathname;
    } else if (init.pathname) {
      result.pathname = init.pathname;
    }
  } else if (init.pathname) {
    result.pathname = init.pathname;
  }
  if (init.protocol) {
    std::string v = *init.protocol;
    if (v.ends_with(":")) v.pop_back();
    result.protocol = v;
  }
  if (init.username) result.username = init.username;
  if (init.password) result.password = init.password;
  if (init.hostname) result.hostname = init.hostname;
  if (init.port) result.port = init.port;
  if (init.search) result.search = init.search->starts_with("?") ? init.search->substr(1) : *init.search;
  if (init.hash) result.hash = init.hash->starts_with("#") ? init.hash->substr(1) : *init.hash;
  return result;
}

}  // namespace

struct UrlPattern::Compiled {
  Component protocol, username, password, hostname, port, pathname, search, hash;
};

std::string literal_constructor_string(const Url& url) {
  std::string out = escape_pattern(url.scheme_) + ":";
  if (url.host_) {
    out += "//";
    if (!url.username_.empty() || !url.password_.empty()) {
      out += escape_pattern(url.username_);
      if (!url.password_.empty()) out += ":" + escape_pattern(url.password_);
      out += "@";
    }
    out += escape_pattern(*url.host_);
    if (url.port_) out += ":" + std::to_string(*url.port_);
  }
  out += escape_pattern(serialize_path(url));
  if (url.query_) out += "?" + escape_pattern(*url.query_);
  if (url.fragment_) out += "#" + escape_pattern(*url.fragment_);
  return out;
}

std::expected<PatternInit, std::string> parse_constructor_string(std::string_view text,
                                                                 std::optional<std::string_view> base_url) {
  ConstructorParser parser(text);
  auto init = parser.run();
  if (!init) return init;
  if (!base_url && !init->protocol) return Fail("a relative pattern needs a base URL: " + std::string(text));
  if (base_url) init->base_url = std::string(*base_url);
  return init;
}

std::expected<UrlPattern, std::string> UrlPattern::compile(const PatternInit& init, PatternOptions options) {
  auto processed = process_init(init);
  if (!processed) return Fail(processed.error());
  PatternInit& p = *processed;
  for (auto* f : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname, &p.search, &p.hash})
    if (!*f) *f = "*";
  if (auto dflt = default_port(*p.protocol); dflt && *p.port == std::to_string(*dflt)) p.port = "";

  auto c = std::make_shared<Compiled>();
  Options defaults;
  auto protocol = compile_component(*p.protocol, canonical_protocol, defaults);
  if (!protocol) return Fail(protocol.error());
  c->protocol = std::move(*protocol);
  const bool special = matches_special_scheme(c->protocol);

  auto username = compile_component(*p.username, canonical_userinfo, defaults);
  if (!username) return Fail(username.error());
  c->username = std::move(*username);
  auto password = compile_component(*p.password, canonical_userinfo, defaults);
  if (!password) return Fail(password.error());
  c->password = std::move(*password);

  Options host_options;
  host_options.delimiter = ".";
  // A fixed non-special scheme keeps hostnames as opaque hosts, as URLs of
  // that scheme hold them.
  const bool opaque_host = !special && !c->protocol.has_regexp && c->protocol.parts.size() == 1 &&
                           c->protocol.parts[0].type == PartType::fixed &&
                           c->protocol.parts[0].modifier == Modifier::none;
  Encoder host_encoder = [opaque_host](std::string_view v) { return canonical_hostname(v, opaque_host); };
  auto hostname = is_ipv6_hostname_pattern(*p.hostname)
                      ? compile_component(*p.hostname, canonical_ipv6_hostname, host_options)
                      : compile_component(*p.hostname, host_encoder, host_options);
  if (!hostname) return Fail(hostname.error());
  c->hostname = std::move(*hostname);

  auto port = compile_component(
      *p.port, [](std::string_view v) { return canonical_port(v, ""); }, defaults);
  if (!port) return Fail(port.error());
  c->port = std::move(*port);

  Options compile_options;
  compile_options.ignore_case = options.ignore_case;
  Options path_options = compile_options;
  path_options.delimiter = "/";
  path_options.prefix = "/";
  auto pathname = special ? compile_component(*p.pathname, canonical_pathname, path_options)
                          : compile_component(*p.pathname, canonical_opaque_pathname, compile_options);
  if (!pathname) return Fail(pathname.error());
  c->pathname = std::move(*pathname);
  auto search = compile_component(*p.search, canonical_search, compile_options);
  if (!search) return Fail(search.error());
  c->search = std::move(*search);
  auto hash = compile_component(*p.hash, canonical_hash, compile_options);
  if (!hash) return Fail(hash.error());
  c->hash = std::move(*hash);
  return UrlPattern(std::move(c));
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text,
                                                           std::optional<std::string_view> base_url,
                                                           PatternOptions options) {
  auto init = parse_constructor_string(text, base_url);
  if (!init) return Fail(init.error());
  return compile(*init, options);
}

std::optional<PatternMatch> UrlPattern::exec(const Url& url) const {
  PatternMatch m;
  const Compiled& c = *compiled_;
  std::string port = url.port_ ? std::to_string(*url.port_) : std::string();
  if (!c.protocol.match(url.scheme_, &m.protocol) || !c.username.match(url.username_, &m.username) ||
      !c.password.match(url.password_, &m.password) || !c.hostname.match(url.host_.value_or(""), &m.hostname) ||
      !c.port.match(port, &m.port) || !c.pathname.match(serialize_path(url), &m.pathname) ||
      !c.search.match(url.query_.value_or(""), &m.search) || !c.hash.match(url.fragment_.value_or(""), &m.hash))
    return std::nullopt;
  return m;
}

bool UrlPattern::test(const Url& url) const {
  const Compiled& c = *compiled_;
  std::string port = url.port_ ? std::to_string(*url.port_) : std::string();
  return c.protocol.match(url.scheme_, nullptr) && c.username.match(url.username_, nullptr) &&
         c.password.match(url.password_, nullptr) && c.hostname.match(url.host_.value_or(""), nullptr) &&
         c.port.match(port, nullptr) && c.pathname.match(serialize_path(url), nullptr) &&
         c.search.match(url.query_.value_or(""), nullptr) && c.hash.match(url.fragment_.value_or(""), nullptr);
}

namespace {
std::optional<Url> parse_input(std::string_view url, std::optional<std::string_view> base_url) {
  std::optional<Url> base;
  if (base_url) {
    auto b = parse(*base_url);
    if (!b) return std::nullopt;
    base = std::move(*b);
  }
  auto u = parse(url, base ? &*base : nullptr);
  if (!u) return std::nullopt;
  return std::move(*u);
}
}  // namespace

std::optional<PatternMatch> UrlPattern::exec(std::string_view url, std::optional<std::string_view> base_url) const {
  auto u = parse_input(url, base_url);
  if (!u) return std::nullopt;
  return exec(*u);
}

bool UrlPattern::test(std::string_view url, std::optional<std::string_view> base_url) const {
  auto u = parse_input(url, base_url);
  return u && test(*u);
}

const std::string& UrlPattern::protocol() const { return compiled_->protocol.pattern; }
const std::string& UrlPattern::username() const { return compiled_->username.pattern; }
const std::string& UrlPattern::password() const { return compiled_->password.pattern; }
const std::string& UrlPattern::hostname() const { return compiled_->hostname.pattern; }
const std::string& UrlPattern::port() const { return compiled_->port.pattern; }
const std::string& UrlPattern::pathname() const { return compiled_->pathname.pattern; }
const std::string& UrlPattern::search() const { return compiled_->search.pattern; }
const std::string& UrlPattern::hash() const { return compiled_->hash.pattern; }
bool UrlPattern::has_regexp_groups() const {
  const Compiled& c = *compiled_;
  return c.protocol.has_regexp || c.username.has_regexp || c.password.has_regexp || c.hostname.has_regexp ||
         c.port.has_regexp || c.pathname.has_regexp || c.search.has_regexp || c.hash.has_regexp;
}

}  // namespace panelwright::url
