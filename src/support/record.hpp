// Strict JSON reader and writer of record structs described by a table of fields.
#pragma once

// Strict reader and writer of JSON records. A record type declares one table of its fields
// next to the struct; reading follows the usual rules for named records:
//   - an object is read key by key, unknown keys are skipped, a required field that never
//     came is "missing field `x`", an optional one is none, a defaulted one keeps the value
//     the struct was built with;
//   - an array is read by position and must hold exactly one element per field (null stands
//     for an absent optional value);
//   - anything else is "invalid type: ..., expected struct Name".
//
//   struct AddRequest {
//     std::string folder;
//     std::optional<std::string> quv;
//     static const support::record::Spec& record_spec() {
//       using R = AddRequest;
//       static const support::record::Spec spec{"AddRequest", {
//           support::record::field<&R::folder>("folder"),
//           support::record::field<&R::quv>("quv"),
//       }};
//       return spec;
//     }
//   };
//
// Enums are read from fixed strings; declare the names beside the enum, found by lookup in
// the enum's namespace:
//   enum class Op { add, del };
//   constexpr std::array<support::record::Variant<Op>, 2> record_variants(Op) {
//     return {{{Op::add, "add"}, {Op::del, "del"}}};
//   }

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace support::record {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Field flags, combined with |.
enum FieldFlag : unsigned {
  plain = 0,
  // Absent from an object: keep the value the default-constructed struct holds.
  defaulted = 1u << 0,
  // Writing: an optional field without a value is written as null instead of left out.
  null_when_none = 1u << 1,
  // The field (or its elements) is a platform-size unsigned integer: errors name "usize".
  usize = 1u << 2,
};

// Carried down into optional and sequence elements.
struct Hint {
  bool usize = false;
};

struct Field {
  std::string_view key;
  bool optional = false;  // std::optional member: null and absence both mean none
  bool defaulted = false;
  bool null_when_none = false;
  Hint hint;
  Status (*read)(const Json& value, void* object, Hint hint) = nullptr;
  void (*write)(const void* object, OrderedJson& out, Hint hint) = nullptr;
  bool (*is_none)(const void* object) = nullptr;
  void (*reset)(void* object) = nullptr;
};

struct Spec {
  std::string_view name;
  std::vector<Field> fields;
};

template <typename E>
struct Variant {
  E value;
  std::string_view name;
};

template <typename T>
concept Record = requires {
  { T::record_spec() } -> std::same_as<const Spec&>;
};

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { record_variants(e); };

namespace detail {

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <typename T>
inline constexpr bool is_vector_v = false;
template <typename T, typename A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <typename>
inline constexpr bool always_false_v = false;

template <typename M>
struct MemberTraits;
template <typename C, typename V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

// Non-template halves, kept out of the header so records stay cheap to declare.
Status read_string(const Json& j, std::string& out);
Status read_bool(const Json& j, bool& out);
Status read_unsigned(const Json& j, std::uint64_t max, std::string_view kind, std::uint64_t& out);
Status read_signed(const Json& j, std::int64_t min, std::int64_t max, std::string_view kind,
                   std::int64_t& out);
Status read_float(const Json& j, std::string_view kind, double& out);
Status read_json(const Json& j, Json& out);
bool is_null(const Json& j);
// "invalid type: ..., expected <expected>", naming the received value as every reader error
// does; for records read by hand beside the tables.
Error invalid_type(const Json& j, std::string_view expected);
// Element count of a sequence, or "invalid type: ..., expected a sequence".
Result<std::size_t> sequence_size(const Json& j);
const Json& element(const Json& j, std::size_t index);
// Index of the variant named by the value.
Result<std::size_t> read_variant(const Json& j, const std::string_view* names, std::size_t count);
Status read_record(const Spec& spec, const Json& j, void* object);
Status read_record_leading(const Spec& spec, const Json& j, std::size_t required, void* object);
Status read_record_text(const Spec& spec, std::string_view text, void* object);
// A record that does not read is bad input, whatever part of the reader found it.
inline Error as_invalid(const Status& s) { return s.error().with_kind(ErrorKind::invalid_input); }

void write_string(const std::string& v, OrderedJson& out);
void write_bool(bool v, OrderedJson& out);
void write_unsigned(std::uint64_t v, OrderedJson& out);
void write_signed(std::int64_t v, OrderedJson& out);
void write_float(double v, OrderedJson& out);
void write_json(const Json& v, OrderedJson& out);
void write_null(OrderedJson& out);
void make_array(OrderedJson& out);
// Appends a null element to an array and returns it for filling in.
OrderedJson& append(OrderedJson& array);
void write_record(const Spec& spec, const void* object, OrderedJson& out);
void write_record_sorted(const Spec& spec, const void* object, Json& out);

template <typename T>
constexpr std::string_view integer_kind(Hint hint) {
  if constexpr (std::is_unsigned_v<T>) {
    if (sizeof(T) == sizeof(std::size_t) && hint.usize) return "usize";
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  }
}

}  // namespace detail

template <typename T>
Status read_value(const Json& j, T& out, Hint hint = {});
template <typename T>
void write_value(const T& v, OrderedJson& out, Hint hint = {});

template <typename T>
Status read_value(const Json& j, T& out, Hint hint) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(j, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(j, out);
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t> ||
                       std::is_same_v<T, wchar_t>) {
    static_assert(detail::always_false_v<T>, "characters are not record fields");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    VELK_TRY(detail::read_unsigned(j, std::numeric_limits<T>::max(),
                                   detail::integer_kind<T>(hint), v));
    out = static_cast<T>(v);
    return ok_status();
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t v = 0;
    VELK_TRY(detail::read_signed(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_kind<T>(hint), v));
    out = static_cast<T>(v);
    return ok_status();
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    VELK_TRY(detail::read_float(j, sizeof(T) == 4 ? "f32" : "f64", v));
    out = static_cast<T>(v);
    return ok_status();
  } else if constexpr (std::is_same_v<T, Json>) {
    return detail::read_json(j, out);
  } else if constexpr (detail::is_optional_v<T>) {
    if (detail::is_null(j)) {
      out.reset();
      return ok_status();
    }
    typename T::value_type v{};
    VELK_TRY(read_value(j, v, hint));
    out = std::move(v);
    return ok_status();
  } else if constexpr (detail::is_vector_v<T>) {
    auto size = detail::sequence_size(j);
    if (!size.ok()) return size.error();
    T items;
    items.reserve(*size);
    for (std::size_t i = 0; i < *size; ++i) {
      typename T::value_type v{};
      VELK_TRY(read_value(detail::element(j, i), v, hint));
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return ok_status();
  } else if constexpr (Record<T>) {
    return detail::read_record(T::record_spec(), j, &out);
  } else if constexpr (NamedEnum<T>) {
    static constexpr auto variants = record_variants(T{});
    static constexpr auto names = [] {
      std::array<std::string_view, variants.size()> n{};
      for (std::size_t i = 0; i < variants.size(); ++i) n[i] = variants[i].name;
      return n;
    }();
    auto index = detail::read_variant(j, names.data(), names.size());
    if (!index.ok()) return index.error();
    out = variants[*index].value;
    return ok_status();
  } else {
    static_assert(detail::always_false_v<T>, "type cannot be read as a record field");
  }
}

template <typename T>
void write_value(const T& v, OrderedJson& out, Hint hint) {
  if constexpr (std::is_same_v<T, std::string>) {
    detail::write_string(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    detail::write_bool(v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    detail::write_unsigned(v, out);
  } else if constexpr (std::is_integral_v<T>) {
    detail::write_signed(v, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::write_float(static_cast<double>(v), out);
  } else if constexpr (std::is_same_v<T, Json>) {
    detail::write_json(v, out);
  } else if constexpr (detail::is_optional_v<T>) {
    if (v) {
      write_value(*v, out, hint);
    } else {
      detail::write_null(out);
    }
  } else if constexpr (detail::is_vector_v<T>) {
    detail::make_array(out);
    for (const auto& item : v) {
      // std::vector<bool> hands out proxies; read them as plain values.
      const typename T::value_type& element = item;
      write_value(element, detail::append(out), hint);
    }
  } else if constexpr (Record<T>) {
    detail::write_record(T::record_spec(), &v, out);
  } else if constexpr (NamedEnum<T>) {
    for (const auto& variant : record_variants(T{})) {
      if (variant.value == v) {
        detail::write_string(std::string(variant.name), out);
        return;
      }
    }
    detail::write_null(out);
  } else {
    static_assert(detail::always_false_v<T>, "type cannot be written as a record field");
  }
}

// One entry of a record's field table: field<&Struct::member>("key", flags).
template <auto Member>
Field field(std::string_view key, unsigned flags = plain) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  using C = typename Traits::Class;
  using V = typename Traits::Value;
  Field f;
  f.key = key;
  f.optional = detail::is_optional_v<V>;
  f.defaulted = (flags & defaulted) != 0;
  f.null_when_none = (flags & null_when_none) != 0;
  f.hint.usize = (flags & usize) != 0;
  f.read = +[](const Json& j, void* object, Hint hint) -> Status {
    return read_value(j, static_cast<C*>(object)->*Member, hint);
  };
  f.write = +[](const void* object, OrderedJson& out, Hint hint) {
    write_value(static_cast<const C*>(object)->*Member, out, hint);
  };
  if constexpr (detail::is_optional_v<V>) {
    f.is_none = +[](const void* object) { return !(static_cast<const C*>(object)->*Member); };
    f.reset = +[](void* object) { (static_cast<C*>(object)->*Member).reset(); };
  }
  return f;
}

// Reads a record from a JSON value.
template <Record T>
Result<T> read(const Json& j) {
  T out{};
  if (Status s = detail::read_record(T::record_spec(), j, &out); !s.ok()) return detail::as_invalid(s);
  return out;
}

// The same, for requests whose trailing fields may be left off the array form: an array of
// at least `required` values reads as the object of the leading fields it names, so the rest
// take their defaults (or fail when they are required). Other values read as `read` does.
template <Record T>
Result<T> read_leading(const Json& j, std::size_t required) {
  T out{};
  if (Status s = detail::read_record_leading(T::record_spec(), j, required, &out); !s.ok()) {
    return detail::as_invalid(s);
  }
  return out;
}

// Parses text and reads a record from it. Duplicate keys are refused ("duplicate field `x`")
// and only white space may follow the value.
template <Record T>
Result<T> read_text(std::string_view text) {
  T out{};
  if (Status s = detail::read_record_text(T::record_spec(), text, &out); !s.ok()) return detail::as_invalid(s);
  return out;
}

// Writes a record as an object with its keys in declared order (or sorted, when asked for as
// nlohmann::json). An optional field without a value is left out, or written as null when
// declared with null_when_none.
template <Record T, typename J = OrderedJson>
J write(const T& value) {
  static_assert(std::is_same_v<J, OrderedJson> || std::is_same_v<J, Json>,
                "records are written as nlohmann::ordered_json or nlohmann::json");
  J out;
  if constexpr (std::is_same_v<J, OrderedJson>) {
    detail::write_record(T::record_spec(), &value, out);
  } else {
    detail::write_record_sorted(T::record_spec(), &value, out);
  }
  return out;
}

}  // namespace support::record
