#include "platform/url/url_pattern_matcher.hpp"

#include "platform/text/utf8.hpp"

#include <functional>

namespace panelwright::url::pattern {
namespace {

using text::code_point_at;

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

}  // namespace

bool match_parts(const std::vector<Part>& parts, std::string_view text, const Options& options,
                 std::vector<Span>& groups) {
  return Matcher(parts, text, options, groups).matches();
}

}  // namespace panelwright::url::pattern
