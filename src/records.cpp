/*
 * Turns JSON values from the page into the shared records, and writes plates back as compact JSON.
 * Each record kind has a constant table of fields; each field pairs a key with a reader that
 * checks one JSON kind and stores into one member. read_record walks that table for an object
 * (matched by key) or an array (matched by position). The plate's table is built at compile time
 * from kPlateMembers, which also drives the writer and its size estimate, so a plate member added
 * there is read, written and reserved for alike.
 */
#include "src/records.hpp"

#include <array>
#include <iterator>
#include <limits>
#include <utility>

namespace panelwright {
namespace {

using json::Value;

using ipc::invalid_type_detail;
using ipc::invalid_value_detail;

// Field rules. Each gives an error message, or nothing on success.
using FieldError = std::optional<std::string>;

FieldError text_field(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type_detail(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

// Non-negative numbers come through as_unsigned and negative ones through as_negative; a value
// neither accepts is a type error, while a number out of range is a value error. Example: 70000
// into std::uint16_t exceeds 65535, and -1 into any unsigned type is refused.
template <class Int>
FieldError ranged_int_field(const Value& v, Int& out, std::string_view expected) {
  if (auto u = json::as_unsigned(v)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return invalid_value_detail(v, expected);
    out = static_cast<Int>(*u);
    return std::nullopt;
  }
  if (auto n = json::as_negative(v)) {
    if constexpr (std::is_unsigned_v<Int>) {
      return invalid_value_detail(v, expected);
    } else {
      if (*n < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return invalid_value_detail(v, expected);
      out = static_cast<Int>(*n);
      return std::nullopt;
    }
  }
  return invalid_type_detail(v, expected);
}

// A null clears the id instead of failing; any other value must be an integer that fits in an i64.
FieldError optional_id_field(const Value& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::int64_t id = 0;
  if (auto e = ranged_int_field(v, id, "i64")) return e;
  out = id;
  return std::nullopt;
}

// One entry of a record's table: the JSON key, a reader that stores into the record and returns
// its error, and whether an object may omit the key.
template <class Record>
struct Field {
  std::string_view name;
  FieldError (*read)(const Value&, Record&);
  bool optional;
};

// The key is the member's own spelling through #f, and the captureless lambda converts to the
// plain function pointer that Field holds; fields built this way are always required.
#define PW_TEXT(R, f)                                                  \
  Field<R> {                                                           \
#f, [](const Value& v, R& r) { return text_field(v, r.f); }, false \
  }
#define PW_INT(R, f, T, e)                                                         \
  Field<R> {                                                                       \
#f, [](const Value& v, R& r) { return ranged_int_field<T>(v, r.f, e); }, false \
  }

// The plate's members in declaration order, each with its kind: the reader's
// field table, the writer and the writer's size estimate all walk this table.
struct PlateMember {
  std::string_view name;
  std::optional<std::int64_t> Plate::*id = nullptr;  // a number or null; may be absent
  std::string Plate::*text = nullptr;
  std::int32_t Plate::*number = nullptr;
};

// Each entry must set exactly one of the three pointers, because the templates below test id
// first, then text, and treat every other entry as a number.
constexpr PlateMember kPlateMembers[] = {
    {.name = "id", .id = &Plate::id},
    {.name = "name", .text = &Plate::name},
    {.name = "host", .text = &Plate::host},
    {.name = "size_name", .text = &Plate::size_name},
    {.name = "hasp_theme", .text = &Plate::hasp_theme},
    {.name = "primary_color", .text = &Plate::primary_color},
    {.name = "secondary_color", .text = &Plate::secondary_color},
    {.name = "user", .text = &Plate::user},
    {.name = "pass", .text = &Plate::pass},
    {.name = "width", .number = &Plate::width},
    {.name = "height", .number = &Plate::height},
    {.name = "ftp_user", .text = &Plate::ftp_user},
    {.name = "ftp_pass", .text = &Plate::ftp_pass},
    {.name = "font_sizes", .text = &Plate::font_sizes},
};
constexpr std::size_t kPlateMemberCount = std::size(kPlateMembers);
using PlateMemberIndices = std::make_index_sequence<kPlateMemberCount>;

// Instantiated once per table index, so the member kind is chosen at compile time and each Field
// gets its own plain function.
template <std::size_t I>
FieldError read_plate_member(const Value& v, Plate& plate) {
  constexpr PlateMember m = kPlateMembers[I];
  if constexpr (m.id != nullptr) {
    return optional_id_field(v, plate.*m.id);
  } else if constexpr (m.text != nullptr) {
    return text_field(v, plate.*m.text);
  } else {
    return ranged_int_field<std::int32_t>(v, plate.*m.number, "i32");
  }
}

template <std::size_t... I>
constexpr std::array<Field<Plate>, sizeof...(I)> plate_fields(std::index_sequence<I...>) {
  // One Field per table entry, in table order; only the id is optional, so an object may leave out
  // "id" and the plate then has no id.
  return {{Field<Plate>{kPlateMembers[I].name, &read_plate_member<I>, kPlateMembers[I].id != nullptr}...}};
}

constexpr std::array<Field<Plate>, kPlateMemberCount> kPlateFields = plate_fields(PlateMemberIndices{});

constexpr std::array<Field<Setting>, 3> kSettingFields{{
    PW_TEXT(Setting, key),
    PW_TEXT(Setting, value),
    PW_TEXT(Setting, category),
}};

constexpr std::array<Field<FtpConnectionArgs>, 5> kFtpFields{{
    PW_TEXT(FtpConnectionArgs, ftphost),
    PW_INT(FtpConnectionArgs, ftpport, std::uint16_t, "u16"),
    PW_TEXT(FtpConnectionArgs, ftpuser),
    PW_TEXT(FtpConnectionArgs, ftppassword),
    PW_INT(FtpConnectionArgs, timeout, std::uint64_t, "u64"),
}};

constexpr std::array<Field<ApiConnectionArgs>, 5> kApiFields{{
    PW_TEXT(ApiConnectionArgs, host),
    PW_INT(ApiConnectionArgs, port, std::uint16_t, "u16"),
    PW_TEXT(ApiConnectionArgs, user),
    PW_TEXT(ApiConnectionArgs, pass),
    PW_TEXT(ApiConnectionArgs, context),
}};

#undef PW_TEXT
#undef PW_INT

// An object is matched by key, and keys with no field are ignored; a known key whose reader fails
// ends the read at once. Keys are visited in byte order, so with bad "value" and "category" in a
// Setting, the category error is the one reported. Required fields that were never seen fail
// afterwards as missing.
template <class Record, std::size_t N>
ReadResult<Record> read_record(const Value& v, const std::array<Field<Record>, N>& fields,
                               std::string_view struct_name) {
  Record record{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    // std::map iteration: ascending byte order of the keys.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        if (auto e = fields[i].read(it.value(), record)) return std::unexpected(std::move(*e));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].optional) {
        return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return record;
  }
  // In the array form, elements are read in order before the length is checked, so an error in an
  // early element wins over a short array. The optional flag is not consulted here, so a plate
  // array still needs its id slot, though null is accepted in it. For a Setting, ["a","b"] fails
  // with "invalid length 2, expected struct Setting with 3 elements", and four elements are read
  // up to the third before failing for length.
  if (v.is_array()) {
    const std::size_t length = v.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= length) {
        return std::unexpected("invalid length " + std::to_string(length) + ", expected struct " +
                               std::string(struct_name) + " with " + std::to_string(N) + " elements");
      }
      if (auto e = fields[i].read(v[i], record)) return std::unexpected(std::move(*e));
    }
    if (length > N) {
      return std::unexpected("invalid length " + std::to_string(length) + ", expected fewer elements in array");
    }
    return record;
  }
  return std::unexpected(invalid_type_detail(v, "struct " + std::string(struct_name)));
}

}  // namespace

ReadResult<Plate> read_plate(const Value& v) { return read_record(v, kPlateFields, "Plate"); }
ReadResult<Setting> read_setting(const Value& v) { return read_record(v, kSettingFields, "Setting"); }
ReadResult<FtpConnectionArgs> read_ftp_connection_args(const Value& v) {
  return read_record(v, kFtpFields, "FtpConnectionArgs");
}
ReadResult<ApiConnectionArgs> read_api_connection_args(const Value& v) {
  return read_record(v, kApiFields, "ApiConnectionArgs");
}

ReadResult<std::string> read_string(const Value& v) { return ipc::read_text(v); }

ReadResult<std::string> read_borrowed_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type_detail(v, "a borrowed string"));
  return v.get<std::string>();
}

// Shares the range check with the record fields; for example 9223372036854775808 is above the i64
// maximum and fails as an invalid value.
ReadResult<std::int64_t> read_i64(const Value& v) {
  std::int64_t out = 0;
  if (auto e = ranged_int_field(v, out, "i64")) return std::unexpected(std::move(*e));
  return out;
}

ReadResult<Value> read_any(const Value& v) { return v; }

namespace {

// `"name":value`, preceded by "{" for the first member and "," for the others.
template <std::size_t I>
void append_plate_member(std::string& out, const Plate& plate) {
  constexpr PlateMember m = kPlateMembers[I];
  // The first member opens the object, so append_plate_json only has to close it; the table is
  // never empty, so "{" is always written.
  out += I == 0 ? "{\"" : ",\"";
  out += m.name;
  out += "\":";
  if constexpr (m.id != nullptr) {
    const auto& id = plate.*m.id;
    // A missing id is written as null, which optional_id_field reads back as no id, so a plate
    // survives a write and a read unchanged.
    out += id ? std::to_string(*id) : std::string("null");
  } else if constexpr (m.text != nullptr) {
    json::append_quoted(out, plate.*m.text);
  } else {
    out += std::to_string(plate.*m.number);
  }
}

// The comma fold runs left to right, which keeps the members in table order.
template <std::size_t... I>
void append_plate_members(std::string& out, const Plate& plate, std::index_sequence<I...>) {
  (append_plate_member<I>(out, plate), ...);
}

// The longest text a member's value can take, texts counted without escapes.
template <std::size_t I>
std::size_t plate_member_size(const Plate& plate) {
  constexpr PlateMember m = kPlateMembers[I];
  constexpr std::size_t punctuation = 4;  // the separator, the key's two quotes and the colon
  if constexpr (m.id != nullptr) {
    // digits10 for i64 is 18, so this reserves 20 characters: enough for 19 digits and a sign, and
    // more than the 4 of "null". For "id" the member counts 4 + 2 + 20 = 26.
    return punctuation + m.name.size() + std::numeric_limits<std::int64_t>::digits10 + 2;  // sign and digits
  } else if constexpr (m.text != nullptr) {
    // Two quotes plus the raw length; escaped characters can make the text longer, so the sum is
    // only a reserve hint, and the string still grows if it falls short.
    return punctuation + m.name.size() + 2 + (plate.*m.text).size();
  } else {
    // digits10 for i32 is 9, giving 11 characters, which is exactly the length of -2147483648.
    return punctuation + m.name.size() + std::numeric_limits<std::int32_t>::digits10 + 2;
  }
}

template <std::size_t... I>
std::size_t plate_json_size(const Plate& plate, std::index_sequence<I...>) {
  return 1 + (plate_member_size<I>(plate) + ...);  // the closing brace
}

}  // namespace

// Appends to whatever `out` already holds and never clears it.
void append_plate_json(std::string& out, const Plate& p) {
  append_plate_members(out, p, PlateMemberIndices{});
  out += '}';
}

std::string plate_to_json(const Plate& plate) {
  std::string out;
  append_plate_json(out, plate);
  return out;
}

std::string plates_to_json(const std::vector<Plate>& plates) {
  std::string out;
  std::size_t estimate = 2;                                                               // the brackets
  // Every plate is counted with a comma, the first one too, so the estimate is one character over
  // for a non-empty list.
  for (const auto& p : plates) estimate += 1 + plate_json_size(p, PlateMemberIndices{});  // and a comma
  out.reserve(estimate);
  out += '[';
  for (std::size_t i = 0; i < plates.size(); ++i) {
    if (i) out += ',';
    append_plate_json(out, plates[i]);
  }
  out += ']';
  return out;
}

}  // namespace panelwright
