// Strict JSON record reading and writing: type checks, numbers, enums and error texts.
#include "support/record.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace support::record::detail {

namespace {

// A float the way the reader's messages show it: shortest round-trip digits, never an
// exponent, and always a decimal point for finite values ("1.0", "1.5", "-0.0").
std::string float_text(double v) {
  // Neither NaN nor an infinity has an exponent to split at, so both must leave before the digits
  // are laid out.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest digits first (scientific form), then laid out without an exponent.
  char buf[64];
  // For 1234.5 this gives "1.2345e+03"; the shortest form of a double is far below 64 characters,
  // so the buffer cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  std::string out;
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c == '-') out += c;
    if (c >= '0' && c <= '9') digits += c;
  }
  // Scientific form has one digit before its point, hence the 1 added to the exponent:
  // "1.2345e+03" gives the digits 12345 and point 4, laid out as "1234.5".
  const int point = std::stoi(std::string(sci.substr(e + 1))) + 1;  // digits before the point
  const int n = static_cast<int>(digits.size());
  // Three layouts, by where the point falls. 0.00015 has digits 15 and point -3, so three zeros go
  // in front; 1500 has digits 15 and point 4, so two zeros and ".0" follow. Zero has the digit 0
  // and point 1 and becomes "0.0".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}


// What was received, named the way the reader's messages name it.
std::string unexpected(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Signed and unsigned integers are fetched by their own types, so a value above the signed
    // 64-bit maximum is not shown as negative.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(j.get<double>()));
    case Json::value_t::string: return "string " + support::text::debug_quote(j.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "null";
}

// For a value of the right kind that is out of range or malformed; invalid_type is for the wrong
// kind altogether. Both share unexpected() for what was received.
Error invalid_value(const Json& j, std::string_view expected) {
  return make_error("invalid value: {}, expected {}", unexpected(j), expected);
}

// The wording follows the number of names: one gives "expected `a`", two "expected `a` or `b`",
// three "expected one of `a`, `b`, `c`". With none, `names` is not read.
Error unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "there are no variants";
  } else if (count == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return make_error("unknown variant `{}`, {}", name, expected);
}

// The match is exact, including case, and the result is a position in `names`, so reordering that
// table changes what callers get back.
Result<std::size_t> variant_index(std::string_view name, const std::string_view* names,
                                  std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return unknown_variant(name, names, count);
}

}  // namespace

Error invalid_type(const Json& j, std::string_view expected) {
  return make_error("invalid type: {}, expected {}", unexpected(j), expected);
}

// As in the other scalar readers here, `out` is written only on success; after an error it keeps
// its old value.
Status read_string(const Json& j, std::string& out) {
  if (!j.is_string()) return invalid_type(j, "a string");
  out = j.get<std::string>();
  return ok_status();
}

Status read_bool(const Json& j, bool& out) {
  if (!j.is_boolean()) return invalid_type(j, "a boolean");
  out = j.get<bool>();
  return ok_status();
}

// A non-negative integer may be stored as signed or unsigned, depending on how the JSON value was
// made, so both are accepted. With `max` 255, 256 and -1 are invalid values, while 1.0 is an
// invalid type: floats are not converted.
Status read_unsigned(const Json& j, std::uint64_t max, std::string_view kind, std::uint64_t& out) {
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    const auto v = j.is_number_unsigned() ? j.get<std::uint64_t>()
                                          : static_cast<std::uint64_t>(j.get<std::int64_t>());
    if (v > max) return invalid_value(j, kind);
    out = v;
    return ok_status();
  }
  if (j.is_number_integer()) return invalid_value(j, kind);  // negative
  return invalid_type(j, kind);
}

// Non-negative values are compared as unsigned, so one beyond the signed range is refused before
// the cast could turn it negative. That branch checks only `max`, which must not be negative, and
// relies on `min` being zero or less.
Status read_signed(const Json& j, std::int64_t min, std::int64_t max, std::string_view kind,
                   std::int64_t& out) {
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    const auto v = j.is_number_unsigned() ? j.get<std::uint64_t>()
                                          : static_cast<std::uint64_t>(j.get<std::int64_t>());
    if (v > static_cast<std::uint64_t>(max)) return invalid_value(j, kind);
    out = static_cast<std::int64_t>(v);
    return ok_status();
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < min || v > max) return invalid_value(j, kind);
    out = v;
    return ok_status();
  }
  return invalid_type(j, kind);
}

// Integers are accepted too, so 3 reads as 3.0; one too large for a double's 53-bit precision may
// be rounded.
Status read_float(const Json& j, std::string_view kind, double& out) {
  if (!j.is_number()) return invalid_type(j, kind);
  out = j.get<double>();
  return ok_status();
}

Status read_json(const Json& j, Json& out) {
  out = j;
  return ok_status();
}

bool is_null(const Json& j) { return j.is_null(); }

Result<std::size_t> sequence_size(const Json& j) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  return j.size();
}

// Checks neither the type nor the bound: call sequence_size first and stay below its result. The
// reference points into `j` and lives no longer than it.
const Json& element(const Json& j, std::size_t index) { return j[index]; }

// Takes "a" or {"a": null} and gives the same index for both. In the map form the name is checked
// before the value, so an unknown name is reported even when its value is wrong too.
Result<std::size_t> read_variant(const Json& j, const std::string_view* names, std::size_t count) {
  if (j.is_string()) return variant_index(j.get_ref<const std::string&>(), names, count);
  if (j.is_object()) {
    // The other spelling of a variant: a map with the name as its single key.
    if (j.size() != 1) return invalid_value(j, "map with a single key");
    const auto entry = j.begin();
    auto index = variant_index(entry.key(), names, count);
    if (!index.ok()) return index;
    if (!entry.value().is_null()) return invalid_type(entry.value(), "unit");
    return index;
  }
  return invalid_type(j, "string or map");
}

// Fields are written straight into `object`, so an error return may leave it partly filled. The
// map form allows absent fields by their flags; the array form needs a value for each field,
// optional or not.
Status read_record(const Spec& spec, const Json& j, void* object) {
  const std::size_t count = spec.fields.size();
  if (j.is_object()) {
    std::vector<bool> seen(count, false);
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (std::size_t i = 0; i < count; ++i) {
        const Field& f = spec.fields[i];
        // A key that matches no field falls out of this loop and is ignored.
        if (f.key != it.key()) continue;
        VELK_TRY(f.read(it.value(), object, f.hint));
        seen[i] = true;
        break;
      }
    }
    // A key present with null counts as seen and was left to its reader. Of the absent ones, a
    // defaulted field keeps what `object` already holds, even if it is also optional; an optional
    // one is reset; another is an error.
    for (std::size_t i = 0; i < count; ++i) {
      const Field& f = spec.fields[i];
      if (seen[i] || f.defaulted) continue;
      if (!f.optional) return make_error("missing field `{}`", f.key);
      f.reset(object);
    }
    return ok_status();
  }
  if (j.is_array()) {
    // Elements are read in order first, so a bad element is reported before a bad length.
    const std::size_t size = j.size();
    for (std::size_t i = 0; i < count && i < size; ++i) {
      const Field& f = spec.fields[i];
      VELK_TRY(f.read(j[i], object, f.hint));
    }
    if (size != count) {
      return make_error("invalid length {}, expected struct {} with {} elements", size, spec.name,
                        count);
    }
    return ok_status();
  }
  return invalid_type(j, fmt::format("struct {}", spec.name));
}

// Lets an array leave out trailing fields. With four fields and `required` 2, an array of three is
// turned into a map of the first three keys, and the fourth follows the rules for an absent field.
// Other lengths go to read_record as they are, where only the full count passes.
Status read_record_leading(const Spec& spec, const Json& j, std::size_t required, void* object) {
  const std::size_t count = spec.fields.size();
  if (!j.is_array() || j.size() < required || j.size() >= count) return read_record(spec, j, object);
  Json named = Json::object();
  for (std::size_t i = 0; i < j.size(); ++i) named[std::string(spec.fields[i].key)] = j[i];
  return read_record(spec, named, object);
}

Status read_record_text(const Spec& spec, std::string_view text, void* object) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed.ok()) return parsed.error();
  return read_record(spec, *parsed, object);
}

void write_string(const std::string& v, OrderedJson& out) { out = v; }
void write_bool(bool v, OrderedJson& out) { out = v; }
void write_unsigned(std::uint64_t v, OrderedJson& out) { out = v; }
void write_signed(std::int64_t v, OrderedJson& out) { out = v; }
void write_float(double v, OrderedJson& out) { out = v; }
void write_null(OrderedJson& out) { out = nullptr; }
// Makes an empty sequence come out as [] even when nothing is appended afterwards.
void make_array(OrderedJson& out) { out = OrderedJson::array(); }

namespace {
// Rebuilds the value node by node, recursing once per nesting level. Keys are inserted in the
// order `v` yields them, and OrderedJson keeps that order.
OrderedJson to_ordered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& item : v) out.push_back(to_ordered(item));
      return out;
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::binary: return OrderedJson::binary(v.get_binary());
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return nullptr;
}
}  // namespace

void write_json(const Json& v, OrderedJson& out) { out = to_ordered(v); }

// Adds a null placeholder for the caller to fill. The next append may move the elements, so finish
// with one reference before asking for another.
OrderedJson& append(OrderedJson& array) {
  array.push_back(nullptr);
  return array.back();
}

// Replaces what `out` held; keys come out in the order of the spec's fields.
void write_record(const Spec& spec, const void* object, OrderedJson& out) {
  out = OrderedJson::object();
  for (const Field& f : spec.fields) {
    // A field without an `is_none` function is written regardless. One that is none becomes null
    // or is left out, as `null_when_none` says.
    if (f.is_none != nullptr && f.is_none(object)) {
      if (f.null_when_none) out[std::string(f.key)] = nullptr;
      continue;
    }
    f.write(object, out[std::string(f.key)], f.hint);
  }
}

// Goes through write_record so both forms follow the same rules for fields that are none; the
// conversion then gives the keys the order of Json's own objects.
void write_record_sorted(const Spec& spec, const void* object, Json& out) {
  OrderedJson ordered;
  write_record(spec, object, ordered);
  out = Json(ordered);
}

}  // namespace support::record::detail
