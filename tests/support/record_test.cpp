// Tests of record reading and writing: error texts, object and array forms, limits, keys.
#include "support/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace {

namespace rec = support::record;
using nlohmann::json;

// Request shapes like the editor requests, declared only for these tests.
struct RepoAddRequest {
  std::string folder;
  // Absent and null both leave this empty, but a present value of another kind is still an error:
  // `"quv": true` fails with "expected a string" instead of counting as no value.
  std::optional<std::string> quv;
  // The field order here is a contract: it fixes the positions of the array form and the order of
  // written keys. The number of fields also appears in the length error, "with 2 elements", so
  // adding or moving a field changes expected texts in the tests below.
  static const rec::Spec& record_spec() {
    using R = RepoAddRequest;
    // A function-local static is built on the first call and shared by later ones, so the returned
    // reference stays valid. The name given here is what readers see in "expected struct
    // RepoAddRequest".
    static const rec::Spec spec{"RepoAddRequest",
                                {rec::field<&R::folder>("folder"), rec::field<&R::quv>("quv")}};
    return spec;
  }
};

struct RepoActivateRequest {
  std::string fpath;
  std::optional<std::string> quv;
  static const rec::Spec& record_spec() {
    using R = RepoActivateRequest;
    static const rec::Spec spec{"RepoActivateRequest",
                                {rec::field<&R::fpath>("fpath"), rec::field<&R::quv>("quv")}};
    return spec;
  }
};

// Used to show that nested records accept both forms: `{"line":1,"character":2}` and `[3,4]` read
// into the same type. The write test also fills it by position, so swapping the two members would
// swap the values there.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  static const rec::Spec& record_spec() {
    using R = Position;
    static const rec::Spec spec{
        "Position", {rec::field<&R::line>("line"), rec::field<&R::character>("character")}};
    return spec;
  }
};

struct Range {
  Position start;
  Position end;
  static const rec::Spec& record_spec() {
    using R = Range;
    static const rec::Spec spec{"Range",
                                {rec::field<&R::start>("start"), rec::field<&R::end>("end")}};
    return spec;
  }
};

struct ContextSelectRequest {
  std::string fpath;
  // Holds 0 to 4294967295 when present. An integer outside that range, such as -1 or 4294967296,
  // is an invalid value, while 1.5 and even the whole 2.0 are an invalid type because they arrive
  // as floating point.
  std::optional<std::uint32_t> line_number;
  // Marked as defaulted in the spec, so a missing key leaves the list empty. An explicit null does
  // not count as missing here and fails with "expected a sequence", unlike null for the optional
  // members.
  std::vector<Range> selections;
  std::optional<std::string> quv;
  std::optional<std::string> origin;
  std::optional<std::string> project_root;
  static const rec::Spec& record_spec() {
    using R = ContextSelectRequest;
    // The JSON keys are given separately from the member names, so `line_number` travels as
    // `lineNumber` and `project_root` as `projectRoot`. Error texts about missing or duplicate
    // keys use the JSON spelling.
    static const rec::Spec spec{"ContextSelectRequest",
                                {
                                    rec::field<&R::fpath>("fpath"),
                                    rec::field<&R::line_number>("lineNumber"),
                                    rec::field<&R::selections>("selections", rec::defaulted),
                                    rec::field<&R::quv>("quv"),
                                    rec::field<&R::origin>("origin"),
                                    rec::field<&R::project_root>("projectRoot"),
                                }};
    return spec;
  }
};

enum class Operation { add, del };
// The unnamed parameter carries no information beyond its type, which picks the overload for this
// enum. The table maps each enumerator to its text in both directions, and its order is the order
// listed in the error, "expected `add` or `del`".
constexpr std::array<rec::Variant<Operation>, 2> record_variants(Operation) {
  return {{{Operation::add, "add"}, {Operation::del, "del"}}};
}

struct ContextApplyRequest {
  std::string fpath;
  // Without the defaulted marker this list is required, in contrast to the same member of
  // ContextSelectRequest: leaving the key out gives "missing field `selections`".
  std::vector<Range> selections;
  std::optional<std::string> rel;
  // The optional around the vector keeps "not given" apart from an empty list. Elements are still
  // checked one by one, so `["a", 1]` fails on the integer.
  std::optional<std::vector<std::string>> context;
  // The initial value does not make the key optional. Since the spec has no defaulted marker for
  // it, input without `op` is refused even though the struct could supply `add`.
  Operation op = Operation::add;
  std::optional<std::string> quv;
  static const rec::Spec& record_spec() {
    using R = ContextApplyRequest;
    static const rec::Spec spec{"ContextApplyRequest",
                                {
                                    rec::field<&R::fpath>("fpath"),
                                    rec::field<&R::selections>("selections"),
                                    rec::field<&R::rel>("rel"),
                                    rec::field<&R::context>("context"),
                                    rec::field<&R::op>("op"),
                                    rec::field<&R::quv>("quv"),
                                }};
    return spec;
  }
};

enum class Level { low, medium, high };
// With three variants the error wording changes from "`add` or `del`" to "one of `low`, `medium`,
// `high`", which is why a second enum is needed beside Operation.
constexpr std::array<rec::Variant<Level>, 3> record_variants(Level) {
  return {{{Level::low, "low"}, {Level::medium, "medium"}, {Level::high, "high"}}};
}

// One field of every other kind the reader knows.
struct Kinds {
  bool flag = false;
  std::uint8_t small = 0;
  std::uint16_t medium = 0;
  std::int32_t delta = 0;
  std::int64_t big = 0;
  // The largest value is 18446744073709551615. One more no longer fits any integer type of
  // nlohmann::json and is parsed as a double, so the reader reports a floating point value instead
  // of an integer out of range.
  std::uint64_t huge = 0;
  // Where std::size_t and std::uint64_t are the same type, the member type alone cannot tell them
  // apart. The `rec::usize` marker in the spec is what makes errors say "expected usize".
  std::size_t count = 0;
  double ratio = 0;
  Level level = Level::low;
  // Takes whatever JSON value is present, null included, without converting it. The key itself is
  // still required, so leaving it out is an error while `"extra": null` is not.
  json extra;
  std::vector<std::int32_t> numbers;
  // The value 3 is what a record without this key ends up with, because the defaulted marker
  // leaves the member as the struct initialised it.
  int retries = 3;
  std::optional<std::string> note;
  // Differs from `note` only when written: an empty `note` leaves its key out, whereas
  // `rec::null_when_none` makes this one appear as null.
  std::optional<std::string> label;
  static const rec::Spec& record_spec() {
    using R = Kinds;
    static const rec::Spec spec{"Kinds",
                                {
                                    rec::field<&R::flag>("flag"),
                                    rec::field<&R::small>("small"),
                                    rec::field<&R::medium>("medium"),
                                    rec::field<&R::delta>("delta"),
                                    rec::field<&R::big>("big"),
                                    rec::field<&R::huge>("huge"),
                                    rec::field<&R::count>("count", rec::usize),
                                    rec::field<&R::ratio>("ratio"),
                                    rec::field<&R::level>("level"),
                                    rec::field<&R::extra>("extra"),
                                    rec::field<&R::numbers>("numbers"),
                                    rec::field<&R::retries>("retries", rec::defaulted),
                                    rec::field<&R::note>("note"),
                                    rec::field<&R::label>("label", rec::null_when_none),
                                }};
    return spec;
  }
};

// A full valid record with most integers at an end of their range, so that a test can break one
// key at a time. It is parsed from text because -9223372036854775808 cannot be written as a plain
// C++ literal. `retries`, `note` and `label` are left out to exercise absence, and `ratio` is an
// integer to show that a double accepts one.
json valid_kinds() {
  return json::parse(R"({"flag":true,"small":255,"medium":65535,"delta":-2147483648,
      "big":-9223372036854775808,"huge":18446744073709551615,"count":7,"ratio":3,
      "level":"high","extra":{"z":[1,null],"a":"x"},"numbers":[1,-2,3]})");
}

// Turns the outcome into plain text so that a table row can compare it. If the read unexpectedly
// succeeds, the marker text cannot match an expected error, and the failure shows what happened. T
// cannot be deduced and must be named by the caller.
template <typename T>
std::string error_of(const json& data) {
  auto r = rec::read<T>(data);
  return r.ok() ? std::string("<read fine>") : r.error().message();
}

// Takes the record by value, so the shared base of a test stays unchanged. It adds the key or
// replaces its value, at the top level only; removing a key or changing a nested one needs a copy
// edited by hand.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

struct ErrorCase {
  const char* what;
  // Each row reads a different record type, and the std::function hides that difference. The read
  // runs in the loop at the end of the test, not while the table is built, so locals captured by
  // reference must outlive the table.
  std::function<std::string()> read;
  std::string expected;
};

TEST(RecordRead, ErrorTextsFollowTheReaderConventions) {
  // The bases below are minimal valid records. Each is changed in one place per case, so the
  // reported error can come from that change alone.
  const json add = {{"folder", "/repo"}};
  const json select = {{"fpath", "a.rs"}};
  const json apply = {{"fpath", "a.rs"}, {"selections", json::array()}, {"op", "add"}};
  const json range = {{"start", {{"line", 1}, {"character", 0}}},
                      {"end", {{"line", 2}, {"character", 0}}}};
  const auto kinds = valid_kinds();
  // "Invalid type" means the wrong kind of JSON value, "invalid value" the right kind outside its
  // range. Order matters where input has two faults: `{"quv":5}` reports the integer before the
  // missing `folder`, and `[5]` reports the bad element before the length of 1.
  const std::vector<ErrorCase> cases = {
      {"required key missing", [] { return error_of<RepoAddRequest>(json::object()); },
       "missing field `folder`"},
      {"number for text", [&] { return error_of<RepoAddRequest>(with(add, "folder", 5)); },
       "invalid type: integer `5`, expected a string"},
      {"array for text", [&] { return error_of<RepoAddRequest>(with(add, "folder", {1})); },
       "invalid type: sequence, expected a string"},
      {"object for text",
       [&] { return error_of<RepoAddRequest>(with(add, "folder", json::object())); },
       "invalid type: map, expected a string"},
      {"boolean for optional text", [&] { return error_of<RepoAddRequest>(with(add, "quv", true)); },
       "invalid type: boolean `true`, expected a string"},
      {"wrong kind beats missing key",
       [] { return error_of<RepoAddRequest>(json{{"quv", 5}}); },
       "invalid type: integer `5`, expected a string"},
      {"null record", [] { return error_of<RepoAddRequest>(json()); },
       "invalid type: null, expected struct RepoAddRequest"},
      {"text record", [] { return error_of<RepoActivateRequest>(json("x")); },
       "invalid type: string \"x\", expected struct RepoActivateRequest"},
      {"boolean record", [] { return error_of<RepoAddRequest>(json(false)); },
       "invalid type: boolean `false`, expected struct RepoAddRequest"},
      {"float record", [] { return error_of<ContextSelectRequest>(json(1.5)); },
       "invalid type: floating point `1.5`, expected struct ContextSelectRequest"},
      {"short array", [] { return error_of<RepoActivateRequest>(json::array({"a.rs"})); },
       "invalid length 1, expected struct RepoActivateRequest with 2 elements"},
      {"empty array", [] { return error_of<ContextApplyRequest>(json::array()); },
       "invalid length 0, expected struct ContextApplyRequest with 6 elements"},
      {"long array", [] { return error_of<RepoAddRequest>(json::array({"a", nullptr, 1})); },
       "invalid length 3, expected struct RepoAddRequest with 2 elements"},
      {"bad element before bad length", [] { return error_of<RepoAddRequest>(json::array({5})); },
       "invalid type: integer `5`, expected a string"},
      {"negative u32",
       [&] { return error_of<ContextSelectRequest>(with(select, "lineNumber", -1)); },
       "invalid value: integer `-1`, expected u32"},
      {"fractional u32",
       [&] { return error_of<ContextSelectRequest>(with(select, "lineNumber", 1.5)); },
       "invalid type: floating point `1.5`, expected u32"},
      {"whole float for u32",
       [&] { return error_of<ContextSelectRequest>(with(select, "lineNumber", 2.0)); },
       "invalid type: floating point `2.0`, expected u32"},
      {"u32 overflow",
       [&] { return error_of<ContextSelectRequest>(with(select, "lineNumber", 4294967296LL)); },
       "invalid value: integer `4294967296`, expected u32"},
      {"text for u32",
       [&] { return error_of<ContextSelectRequest>(with(select, "lineNumber", "7")); },
       "invalid type: string \"7\", expected u32"},
      {"object for list",
       [&] { return error_of<ContextSelectRequest>(with(select, "selections", json::object())); },
       "invalid type: map, expected a sequence"},
      {"null for defaulted list",
       [&] { return error_of<ContextSelectRequest>(with(select, "selections", nullptr)); },
       "invalid type: null, expected a sequence"},
      {"nested record missing key",
       [&] {
         // The message names just the inner key, with no path to the selection it belongs to.
         return error_of<ContextSelectRequest>(
             with(select, "selections", {{{"start", range["start"]}}}));
       },
       "missing field `end`"},
      {"nested record null",
       [&] {
         // The null sits at `start`, so the error names Position, the innermost record being read,
         // and not Range or the request.
         return error_of<ContextSelectRequest>(
             with(select, "selections", {with(range, "start", nullptr)}));
       },
       "invalid type: null, expected struct Position"},
      {"nested number out of range",
       [&] {
         // A copy is needed because the bad number lies two levels down, where `with` cannot
         // reach.
         json bad = range;
         bad["end"]["line"] = -3;
         return error_of<ContextSelectRequest>(with(select, "selections", {bad}));
       },
       "invalid value: integer `-3`, expected u32"},
      {"required list missing",
       [] { return error_of<ContextApplyRequest>(json{{"fpath", "a.rs"}, {"op", "add"}}); },
       "missing field `selections`"},
      {"enum missing",
       [&] {
         // Erasing, unlike setting null, tests real absence of the key, and `with` can only set
         // keys.
         json no_op = apply;
         no_op.erase("op");
         return error_of<ContextApplyRequest>(no_op);
       },
       "missing field `op`"},
      {"unknown variant of two", [&] { return error_of<ContextApplyRequest>(with(apply, "op", "mod")); },
       "unknown variant `mod`, expected `add` or `del`"},
      {"enum from number", [&] { return error_of<ContextApplyRequest>(with(apply, "op", 3)); },
       "invalid type: integer `3`, expected string or map"},
      {"list element wrong kind",
       [&] { return error_of<ContextApplyRequest>(with(apply, "context", {"a", 1})); },
       "invalid type: integer `1`, expected a string"},
      {"unknown variant of three", [&] { return error_of<Kinds>(with(kinds, "level", "top")); },
       "unknown variant `top`, expected one of `low`, `medium`, `high`"},
      {"enum map with a value", [&] { return error_of<Kinds>(with(kinds, "level", {{"low", 1}})); },
       "invalid type: integer `1`, expected unit"},
      {"enum empty map", [&] { return error_of<Kinds>(with(kinds, "level", json::object())); },
       "invalid value: map, expected map with a single key"},
      {"number for boolean", [&] { return error_of<Kinds>(with(kinds, "flag", 1)); },
       "invalid type: integer `1`, expected a boolean"},
      {"u8 overflow", [&] { return error_of<Kinds>(with(kinds, "small", 256)); },
       "invalid value: integer `256`, expected u8"},
      {"u16 overflow", [&] { return error_of<Kinds>(with(kinds, "medium", 65536)); },
       "invalid value: integer `65536`, expected u16"},
      {"i32 below range", [&] { return error_of<Kinds>(with(kinds, "delta", -2147483649LL)); },
       "invalid value: integer `-2147483649`, expected i32"},
      {"i32 above range", [&] { return error_of<Kinds>(with(kinds, "delta", 2147483648LL)); },
       "invalid value: integer `2147483648`, expected i32"},
      {"i64 above range",
       [&] { return error_of<Kinds>(with(kinds, "big", std::numeric_limits<std::uint64_t>::max())); },
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"u64 past its range arrives as float",
       [&] { return error_of<Kinds>(with(kinds, "huge", json::parse("18446744073709551616"))); },
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"large float shown without exponent",
       [&] { return error_of<Kinds>(with(kinds, "big", 1e20)); },
       "invalid type: floating point `100000000000000000000.0`, expected i64"},
      {"negative usize", [&] { return error_of<Kinds>(with(kinds, "count", -1)); },
       "invalid value: integer `-1`, expected usize"},
      {"text for f64", [&] { return error_of<Kinds>(with(kinds, "ratio", "x")); },
       "invalid type: string \"x\", expected f64"},
      {"escapes in received text",
       [&] { return error_of<Kinds>(with(kinds, "numbers", {"a\"b\\\n\t\x01"})); },
       "invalid type: string \"a\\\"b\\\\\\n\\t\\u{1}\", expected i32"},
      {"null for required passthrough",
       [&] {
         // The key is erased because an explicit null would be accepted for this field, as
         // EveryKindAtItsLimits checks.
         json k = kinds;
         k.erase("extra");
         return error_of<Kinds>(k);
       },
       "missing field `extra`"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.what;
}

TEST(RecordRead, ObjectFormIgnoresUnknownKeysAndDefaultsAbsentOnes) {
  auto add = rec::read<RepoAddRequest>(json{{"folder", "/repo"}, {"extra", {1, 2}}});
  // The assertion has to come before any use of `->`, since there is no record after a failed
  // read. The message is evaluated only on failure, so error() is not called on a good result.
  ASSERT_TRUE(add.ok()) << add.error().message();
  EXPECT_EQ(add->folder, "/repo");
  EXPECT_FALSE(add->quv);

  auto select = rec::read<ContextSelectRequest>(json{{"fpath", "src/a.rs"}});
  ASSERT_TRUE(select.ok()) << select.error().message();
  EXPECT_EQ(select->fpath, "src/a.rs");
  EXPECT_FALSE(select->line_number);
  EXPECT_TRUE(select->selections.empty());
  EXPECT_FALSE(select->quv || select->origin || select->project_root);

  // Null and absence both mean no value; an empty text is still a text.
  auto nulls = rec::read<RepoAddRequest>(json{{"folder", ""}, {"quv", nullptr}});
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(nulls->folder, "");
  EXPECT_FALSE(nulls->quv);
}

TEST(RecordRead, ArrayFormReadsByPositionWithNullForAbsent) {
  // The trailing null is required: the array form needs one element per declared field, even for
  // an optional one, and `["a.rs"]` alone is refused for its length.
  auto activate = rec::read<RepoActivateRequest>(json::array({"a.rs", nullptr}));
  ASSERT_TRUE(activate.ok()) << activate.error().message();
  EXPECT_EQ(activate->fpath, "a.rs");
  EXPECT_FALSE(activate->quv);

  auto apply = rec::read<ContextApplyRequest>(json::parse(
      R"(["a.rs", [{"start":{"line":1,"character":2},"end":[3,4]}], null, ["x","y"], "del", "q1"])"));
  ASSERT_TRUE(apply.ok()) << apply.error().message();
  // Must stop the test on failure, because the next checks index the first element.
  ASSERT_EQ(apply->selections.size(), 1u);
  EXPECT_EQ(apply->selections[0].start.character, 2u);
  EXPECT_EQ(apply->selections[0].end.line, 3u);  // nested record in array form too
  EXPECT_FALSE(apply->rel);
  // Comparing the optional directly with a vector also covers absence: an empty optional compares
  // unequal instead of being dereferenced.
  EXPECT_EQ(apply->context, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(apply->op, Operation::del);
  EXPECT_EQ(apply->quv, "q1");
}

TEST(RecordRead, EveryKindAtItsLimits) {
  auto k = rec::read<Kinds>(valid_kinds());
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_TRUE(k->flag);
  EXPECT_EQ(k->small, 255);
  EXPECT_EQ(k->medium, 65535);
  EXPECT_EQ(k->delta, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(k->big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(k->huge, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(k->count, 7u);
  EXPECT_DOUBLE_EQ(k->ratio, 3.0);  // integers are fine for f64
  EXPECT_EQ(k->level, Level::high);
  // The keys are in another order than in the input; nlohmann::json compares objects by content,
  // so that does not matter.
  EXPECT_EQ(k->extra, json::parse(R"({"a":"x","z":[1,null]})"));
  EXPECT_EQ(k->numbers, (std::vector<std::int32_t>{1, -2, 3}));
  EXPECT_EQ(k->retries, 3);  // defaulted: keeps the struct's own value
  EXPECT_FALSE(k->note);

  // An enum may also come as a map with a single key that names the variant. The value under it
  // must be null: `{"low":1}` fails with "expected unit", and an empty map has no variant to name.
  auto map_variant = rec::read<Kinds>(with(valid_kinds(), "level", {{"medium", nullptr}}));
  ASSERT_TRUE(map_variant.ok()) << map_variant.error().message();
  EXPECT_EQ(map_variant->level, Level::medium);

  auto passthrough_null = rec::read<Kinds>(with(valid_kinds(), "extra", nullptr));
  ASSERT_TRUE(passthrough_null.ok());
  EXPECT_TRUE(passthrough_null->extra.is_null());
}

// Works on raw text, because a parsed nlohmann::json object holds a key once and can no longer
// show that it was repeated.
TEST(RecordReadText, RefusesDuplicateKeysAndTrailingText) {
  struct Case {
    const char* text;
    std::string expected;  // empty: reads fine
  };
  // The third row repeats `k` inside the unknown key `x`, so duplicates are refused even in parts
  // the record ignores. The second repeats a key whose first value was null, which still counts as
  // seen. White space around the record is accepted, and kind and length errors keep the same
  // texts as in `rec::read`.
  const std::vector<Case> cases = {
      {R"({"folder":"a","folder":"b"})", "duplicate field `folder`"},
      {R"({"folder":"a","quv":null,"quv":"x"})", "duplicate field `quv`"},
      {R"({"folder":"a","x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"folder":"a"} )", ""},
      {"\n{\"folder\":\"a\"}\n\t", ""},
      {R"({"folder":5})", "invalid type: integer `5`, expected a string"},
      {R"([ "a" ])", "invalid length 1, expected struct RepoAddRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = rec::read_text<RepoAddRequest>(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.expected) << c.text;
  }
  // Inside nested records too.
  auto nested = rec::read_text<ContextSelectRequest>(
      R"({"fpath":"a","selections":[{"start":{"line":1,"line":2,"character":0},"end":{"line":1,"character":0}}]})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(), "duplicate field `line`");

  // In order: stray text after the record, a second record, input cut off after a key, and empty
  // input. Only "parse error" is matched, which leaves the rest of the message free to differ.
  for (const char* broken : {R"({"folder":"a"} x)", R"({"folder":"a"}{})", R"({"folder":)", ""}) {
    auto r = rec::read_text<RepoAddRequest>(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_TRUE(r.error().contains("parse error")) << r.error().message();
  }
}

TEST(RecordWrite, DeclaredOrderAndNoneHandling) {
  // `rel` and `quv` stay unset, and the expected text has no key for either of them.
  ContextApplyRequest apply;
  apply.fpath = "a.rs";
  apply.selections = {Range{{1, 2}, {3, 4}}};
  // Assigned before `context` but written after it, since the output follows the spec and not the
  // order of assignment.
  apply.op = Operation::del;
  apply.context = std::vector<std::string>{"c"};
  EXPECT_EQ(support::json::dump(rec::write(apply)),
            R"({"fpath":"a.rs","selections":[{"start":{"line":1,"character":2},"end":{"line":3,"character":4}}],"context":["c"],"op":"del"})");

  Kinds k = *rec::read<Kinds>(valid_kinds());
  // Set so that `note` shows up among the keys; `label` stays empty and has to show up as well, as
  // null.
  k.note = "n";
  // Without a second template argument the result keeps keys in declared order, which the
  // iteration below relies on. Sorted keys would begin with `big` instead of `flag`.
  const auto written = rec::write(k);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"flag", "small", "medium", "delta", "big", "huge",
                                            "count", "ratio", "level", "extra", "numbers",
                                            "retries", "note", "label"}));
  EXPECT_TRUE(written["label"].is_null());  // declared to be written as null
  EXPECT_EQ(written["level"], "high");
  // The extremes of both 64-bit types must stay integers; passing through a double would lose
  // their last digits.
  EXPECT_EQ(written["big"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(written["huge"], std::numeric_limits<std::uint64_t>::max());

  // What is written reads back to the same record.
  auto back = rec::read<Kinds>(json::parse(written.dump()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->note, "n");
  EXPECT_EQ(back->extra, k.extra);
  EXPECT_EQ(back->delta, k.delta);

  // Asked for as nlohmann::json the keys come sorted.
  RepoAddRequest add{"/r", "q"};
  EXPECT_EQ(support::json::dump(rec::write<RepoAddRequest, json>(add)), R"({"folder":"/r","quv":"q"})");
}

}  // namespace
