#include "src/records.hpp"

#include <array>
#include <limits>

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

template <class Record>
struct Field {
  std::string_view name;
  FieldError (*read)(const Value&, Record&);
  bool optional;
};

#define PW_TEXT(R, f) Field<R>{#f, [](const Value& v, R& r) { return text_field(v, r.f); }, false}
#define PW_INT(R, f, T, e) Field<R>{#f, [](const Value& v, R& r) { return ranged_int_field<T>(v, r.f, e); }, false}

constexpr std::array<Field<Plate>, 14> kPlateFields{{
    {"id", [](const Value& v, Plate& r) { return optional_id_field(v, r.id); }, true},
    PW_TEXT(Plate, name),
    PW_TEXT(Plate, host),
    PW_TEXT(Plate, size_name),
    PW_TEXT(Plate, hasp_theme),
    PW_TEXT(Plate, primary_color),
    PW_TEXT(Plate, secondary_color),
    PW_TEXT(Plate, user),
    PW_TEXT(Plate, pass),
    PW_INT(Plate, width, std::int32_t, "i32"),
    PW_INT(Plate, height, std::int32_t, "i32"),
    PW_TEXT(Plate, ftp_user),
    PW_TEXT(Plate, ftp_pass),
    PW_TEXT(Plate, font_sizes),
}};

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

ReadResult<std::int64_t> read_i64(const Value& v) {
  std::int64_t out = 0;
  if (auto e = ranged_int_field(v, out, "i64")) return std::unexpected(std::move(*e));
  return out;
}

ReadResult<Value> read_any(const Value& v) { return v; }

void append_plate_json(std::string& out, const Plate& p) {
  auto text = [&out](std::string_view key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::append_quoted(out, value);
  };
  auto number = [&out](std::string_view key, std::int64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
  };
  out += "{\"id\":";
  out += p.id ? std::to_string(*p.id) : std::string("null");
  text("name", p.name);
  text("host", p.host);
  text("size_name", p.size_name);
  text("hasp_theme", p.hasp_theme);
  text("primary_color", p.primary_color);
  text("secondary_color", p.secondary_color);
  text("user", p.user);
  text("pass", p.pass);
  number("width", p.width);
  number("height", p.height);
  text("ftp_user", p.ftp_user);
  text("ftp_pass", p.ftp_pass);
  text("font_sizes", p.font_sizes);
  out += '}';
}

std::string plate_to_json(const Plate& plate) {
  std::string out;
  append_plate_json(out, plate);
  return out;
}

std::string plates_to_json(const std::vector<Plate>& plates) {
  std::string out;
  std::size_t estimate = 2;
  for (const auto& p : plates) {
    estimate += 220 + p.name.size() + p.host.size() + p.size_name.size() + p.hasp_theme.size() +
                p.primary_color.size() + p.secondary_color.size() + p.user.size() + p.pass.size() +
                p.ftp_user.size() + p.ftp_pass.size() + p.font_sizes.size();
  }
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
