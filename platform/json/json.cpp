/*
 * Parses JSON text into nlohmann Values through a SAX builder and writes Values back as compact
 * JSON. Parsing bounds the nesting depth and maps failures to ParseError kinds. Writing walks the
 * tree with an explicit stack, refuses strings and keys that are not valid UTF-8, and writes
 * floats so they read back as floats. describe, as_unsigned and as_negative classify values for
 * fault texts and number checks.
 */
#include "platform/json/json.hpp"

#include "platform/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <exception>

namespace panelwright::json {
namespace {

// Builds a Value from nlohmann's SAX events so that negative zero stays a float
// and the nesting depth can be bounded.
class Builder final : public nlohmann::json_sax<Value> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return add(Value(nullptr)); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override {
    // The lexer hands "-0" over as the signed integer 0; it is negative zero.
    if (v == 0) return add(Value(-0.0));
    return add(Value(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value(v)); }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t& v) override { return add(Value::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // The closed container already sits in its parent, because open placed it before pushing its
    // address; popping just makes the parent the target again.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps the first error text recorded, so a later message does not replace it.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  Value root_;
  std::string error_;
  bool too_deep_ = false;

 private:
  // Puts `v` at the root when no container is open, appends it to an open array, or stores it
  // under the last key seen in an open object; the returned address is what open pushes as the new
  // target.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      // Only this newest element's address can go onto the stack, and it is popped before the
      // array gets another element, so a reallocation of the array leaves no pointer on the stack
      // dangling.
      return &top.back();
    }
    Value& slot = top[key_];
    slot = std::move(v);  // a repeated key keeps its later value
    return &slot;
  }
  bool add(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    // With max_depth 2, "[[]]" opens two containers and passes, while "[[[]]]" fails at the third
    // since 2 + 1 > 2; too_deep_ lets parse_detailed report Kind::too_deep.
    if (stack_.size() + 1 > max_depth_) {
      error_ = "recursion limit exceeded";
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::size_t max_depth_;
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

std::expected<Value, ParseError> parse_detailed(std::string_view text, std::size_t max_depth) {
  Builder builder(max_depth);
  bool ok = false;
  try {
    // strict mode requires the whole text to be one JSON value with only whitespace after it, and
    // comments are parse errors.
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // Anything thrown during parsing is reported as invalid JSON carrying the exception's text.
    return std::unexpected(ParseError{ParseError::Kind::invalid, ex.what()});
  }
  if (!ok) {
    if (builder.too_deep_) return std::unexpected(ParseError{ParseError::Kind::too_deep, std::move(builder.error_)});
    // When parsing stopped without any message recorded, the fixed text "invalid JSON" stands in.
    return std::unexpected(
        ParseError{ParseError::Kind::invalid, builder.error_.empty() ? std::string("invalid JSON") : builder.error_});
  }
  return std::move(builder.root_);
}

std::expected<Value, std::string> parse(std::string_view text, std::size_t max_depth) {
  auto value = parse_detailed(text, max_depth);
  if (!value) return std::unexpected(std::move(value.error().text));
  return std::move(*value);
}

namespace {

// Writes a value that is neither an array nor an object.
bool write_scalar(std::string& out, const Value& v) {
  // Returns false for strings that are not valid UTF-8 and for containers and discarded values,
  // which write_to handles or refuses itself.
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Value::value_t::number_float:
      out += format_float(v.get<double>());
      return true;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!text::is_valid_utf8(s)) return false;
      append_quoted(out, s);
      return true;
    }
    case Value::value_t::binary: {
      // A binary value is written as a JSON array of byte numbers; bytes 1 and 255 give "[1,255]".
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return true;
    }
    case Value::value_t::array:
    case Value::value_t::object:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

// Depth-first with an explicit stack of open containers instead of recursion,
// so that the depth of `root` costs heap, not thread stack.
bool write_to(std::string& out, const Value& root) {
  struct Open {
    const Value* container;
    Value::const_iterator next;
    bool first;
  };
  // Each entry is an unfinished container with the iterator of its next child and whether a comma
  // is still owed before it.
  std::vector<Open> open;
  // Writes `v` whole when it is a scalar, or its opening bracket when not.
  auto begin = [&](const Value& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      open.push_back(Open{&v, v.cbegin(), true});
      return true;
    }
    return write_scalar(out, v);
  };
  if (!begin(root)) return false;
  while (!open.empty()) {
    Open& top = open.back();
    // Once a container's children are all written, its closing bracket is written and the parent
    // container resumes.
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    // The iterator is advanced before begin may push a child, because that push can reallocate
    // `open` and leave `top` dangling.
    auto it = top.next++;
    if (top.container->is_object()) {
      // Object keys are checked for UTF-8 like string values; any refusal abandons the whole
      // write.
      if (!text::is_valid_utf8(it.key())) return false;
      append_quoted(out, it.key());
      out += ':';
    }
    // `top` may dangle from here on: `begin` can grow `open`.
    if (!begin(*it)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> write(const Value& value) {
  std::string out;
  // On failure the partly written text is dropped and only the error is returned.
  if (!write_to(out, value)) return std::unexpected(std::string("invalid UTF-8 in a string"));
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, other than quote and backslash, including the bytes of multibyte UTF-8
    // sequences, stay in the pending run and are copied in one append.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies the run of plain bytes left after the last escape.
  out.append(text.substr(run));
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string format_float(double d) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, end);
  // to_chars gives the shortest text that reads back as the same double, so 1.0 comes out as "1"
  // and -0.0 as "-0"; adding ".0" makes them "1.0" and "-0.0", which parse back as floats, while
  // "1e+20" already has its "e".
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

bool is_float(const Value& v) { return v.is_number_float(); }

std::optional<std::uint64_t> as_unsigned(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A non-negative value stored as a signed integer counts as unsigned too.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_negative(const Value& v) {
  // nlohmann's is_number_integer is also true for unsigned values, so those are excluded
  // explicitly.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::string out = "string \"";
      out.reserve(s.size() + 10);
      // Only quote and backslash are escaped; control bytes and non-UTF-8 bytes pass through
      // unchanged.
      for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  return "unknown value";
}

}  // namespace panelwright::json
