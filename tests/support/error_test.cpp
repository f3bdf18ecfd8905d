// Tests of error kinds: wrapping keeps the cause's kind and status, toolkit failures marked.
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/temp_dir.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace {

using support::Error;
using support::ErrorKind;

// Checks that an error keeps its kind and HTTP status as it is wrapped on the way up, and that the
// support helpers set a fitting kind where a failure starts. The first test builds errors by hand;
// the second provokes real failures in JSON parsing, record reading, path checks and file reads.
// `Named` is the smallest record for this: its spec, built once on first use, maps one text field,
// which is enough to fail as missing, mistyped or duplicated.
struct Named {
  std::string name;
  static const support::record::Spec& record_spec() {
    static const support::record::Spec spec{"Named", {support::record::field<&Named::name>("name")}};
    return spec;
  }
};

TEST(ErrorKinds, WrappingKeepsTheCauseKindAndStatusUnlessOverridden) {
  const Error cause = Error(ErrorKind::conflict, "API request failed (409): taken").with_http_status(409);
  // Wrapping returns a new error whose own message is only the outer text; `chain()` joins it with
  // the cause's message, outermost first.
  const Error outer = cause.context("Failed to upload decisions");
  EXPECT_EQ(outer.message(), "Failed to upload decisions");
  EXPECT_EQ(outer.chain(), "Failed to upload decisions: API request failed (409): taken");
  EXPECT_EQ(outer.kind(), ErrorKind::conflict);
  EXPECT_EQ(outer.http_status(), 409);
  // Passing a cause to the constructor hands on its kind just as `context` does.
  EXPECT_EQ(Error("again", outer).kind(), ErrorKind::conflict);

  const Error relabelled = outer.with_kind(ErrorKind::unavailable);
  EXPECT_EQ(relabelled.kind(), ErrorKind::unavailable);
  EXPECT_EQ(relabelled.message(), outer.message());
  EXPECT_EQ(outer.kind(), ErrorKind::conflict) << "the original is left alone";

  EXPECT_EQ(Error("plain").kind(), ErrorKind::other);
  EXPECT_EQ(Error("plain").http_status(), std::nullopt);
  EXPECT_EQ(support::make_error(ErrorKind::timeout, "gh {} timed out", "api").message(), "gh api timed out");
}

// The toolkit marks what it knows: unreadable input, and a file that is not there.
TEST(ErrorKinds, ToolkitFailuresCarryTheirKind) {
  kit::TempDir dir;
  struct Case {
    std::string name;
    std::function<support::Status()> run;
    ErrorKind want;
    std::string text;  // unchanged by the kind
  };
  // Drops the value and keeps only success or the error, so that helpers with different result
  // types fit the one `run` signature.
  const auto status_of = [](const auto& result) {
    return result.ok() ? support::Status() : support::Status(result.error());
  };
  // The calls are stored and run later in the loop, and they refer to `dir`, which must outlive
  // them. An empty text means that the message is not compared. The duplicate key is read from
  // text because a parsed JSON object holds each key only once. A folder exists, so reading it as
  // a file must not count as `not_found`.
  const std::vector<Case> cases = {
      {"bad json", [&] { return status_of(support::json::parse("{\"a\":")); }, ErrorKind::invalid_input, ""},
      {"missing field", [&] { return status_of(support::record::read<Named>(nlohmann::json::object())); },
       ErrorKind::invalid_input, "missing field `name`"},
      {"wrong type", [&] { return status_of(support::record::read<Named>(nlohmann::json{{"name", 1}})); },
       ErrorKind::invalid_input, "invalid type: integer `1`, expected a string"},
      {"duplicate key", [&] { return status_of(support::record::read_text<Named>(R"({"name":"a","name":"b"})")); },
       ErrorKind::invalid_input, "duplicate field `name`"},
      {"dot id", [&] { return status_of(support::text::path_segment("..", "intent")); }, ErrorKind::invalid_input,
       "Invalid intent id: \"..\""},
      {"absent file", [&] { return status_of(support::fs::read_file(dir.path() / "nope")); }, ErrorKind::not_found,
       ""},
      {"folder read as a file", [&] { return status_of(support::fs::read_file(dir.path())); }, ErrorKind::other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const support::Status s = c.run();
    // Stops here if the call succeeded, since the lines below read an error that would not be
    // there.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.want) << s.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().message(), c.text);
    }
  }
}

}  // namespace
