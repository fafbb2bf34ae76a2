/*
 * Compiles a wildcard pattern into a token list and matches text against it. compile merges
 * adjacent stars into one token and adjacent plain bytes into one literal, and turns bracket
 * expressions into inclusive code point ranges. matches walks tokens and text together, decoding
 * one UTF-8 code point for each '?' or set, and on a mismatch goes back only to the most recent
 * star.
 */
#include "platform/url/glob.hpp"

#include "platform/text/utf8.hpp"

namespace panelwright::url {
namespace {

// Moves i past one code point. A byte that starts no valid sequence counts as one character on its
// own.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t next = 0;
  char32_t cp = text::code_point_at(s, i, next);
  i = next;
  return cp;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.text_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      ++i;
      // Consecutive stars collapse into one token, so "**" matches exactly like "*" and the
      // matcher never holds two stars in a row.
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::any_run)
        g.tokens_.push_back({Token::any_run, {}, {}, false});
    } else if (c == '?') {
      ++i;
      g.tokens_.push_back({Token::any_one, {}, {}, false});
    } else if (c == '[') {
      Token t{Token::set, {}, {}, false};
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true, closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        char32_t lo = next_code_point(pattern, j);
        char32_t hi = lo;
        // A '-' followed by ']' is not a range, so "[a-]" holds 'a' and '-'. A leading '-' is read
        // as a plain member by the lo step.
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          hi = next_code_point(pattern, j);
          if (hi < lo) return std::unexpected("invalid range in wildcard pattern " + g.text_);
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (!closed) return std::unexpected("unclosed '[' in wildcard pattern " + g.text_);
      g.tokens_.push_back(std::move(t));
      i = j;
    } else {
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::literal)
        g.tokens_.push_back({Token::literal, {}, {}, false});
      // Literal bytes are kept raw, so a multi-byte character stays whole inside literal_text and
      // is compared byte for byte.
      g.tokens_.back().literal_text += c;
      ++i;
    }
  }
  return g;
}

bool GlobPattern::match_one(const Token& t, char32_t c) const {
  if (t.kind == Token::any_one) return true;
  bool in = false;
  // Membership in any range, flipped by negated. An any_one token returns before the ranges are
  // read.
  for (const auto& [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
  return in != t.negated;
}

bool GlobPattern::matches(std::string_view text) const {
  // Greedy scan with one resume point for the last "*": on a mismatch the last
  // star takes one more character and matching resumes after it. Linear in
  // practice, never recursive.
  std::size_t ti = 0, pi = 0;
  // star_pi equal to tokens_.size() means no star has been seen yet.
  std::size_t star_pi = tokens_.size(), star_ti = 0;
  while (true) {
    if (pi < tokens_.size()) {
      const Token& t = tokens_[pi];
      if (t.kind == Token::any_run) {
        star_pi = pi++;
        star_ti = ti;
        continue;
      }
      if (t.kind == Token::literal) {
        if (text.substr(ti).starts_with(t.literal_text)) {
          ti += t.literal_text.size();
          ++pi;
          continue;
        }
      } else if (ti < text.size()) {
        std::size_t next = ti;
        if (match_one(t, next_code_point(text, next))) {
          ti = next;
          ++pi;
          continue;
        }
      }
    } else if (ti == text.size()) {
      return true;
    }
    // With no star, or no text left for it to take, the match fails. Otherwise the star takes one
    // more code point: "*b" against "ab" first fails on 'a', then retries 'b' at index 1.
    if (star_pi == tokens_.size() || star_ti >= text.size()) return false;
    next_code_point(text, star_ti);
    ti = star_ti;
    pi = star_pi + 1;
  }
}

}  // namespace panelwright::url
