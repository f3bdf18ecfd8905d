// Reading the cloud service's workstate of a file and the lines it highlights.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/record.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git_service.hpp"

namespace {

using nlohmann::json;
using quorrel::services::diff::DiffService;
using quorrel::services::diff::parse_workstate;

TEST(WorkstateParse, RepliesOfTheCloudService) {
  // The extra keys "extra" and "unknown" are there to show that unknown members are ignored at
  // both levels.
  const json full = {
      {"agg", {{"c1", {5, 3}}, {"c2", {3, 9}}}},
      {"users", {{{"_id", "u2"}, {"email", "bo@example.com"}, {"name", nullptr}, {"extra", 1}}}},
      {"file",
       {{"_id", "f1"},
        {"repo", "r"},
        {"file", "src/a.rs"},
        {"changes", {{"u2", {{"sha", "abc"}, {"lines", {{1, 2}, {7}}}, {"s3key", "k/u2"}}}}}}},
      {"tree", {"src/a.rs", "README"}},
      {"unknown", true}};
  auto ws = parse_workstate(full);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(ws->agg->at("c2"), (std::vector<std::int32_t>{3, 9}));
  ASSERT_EQ(ws->users->size(), 1u);
  EXPECT_EQ(ws->users->at(0).id, "u2");
  // A null name reads as absent, while a missing email is refused in the table below.
  EXPECT_FALSE(ws->users->at(0).name.has_value());
  EXPECT_EQ(ws->file->changes.at("u2").s3key, "k/u2");
  // Each inner list keeps its own length: {1, 2} and {7} are neither padded nor flattened.
  EXPECT_EQ(ws->file->changes.at("u2").lines, (std::vector<std::vector<std::int32_t>>{{1, 2}, {7}}));
  EXPECT_EQ(ws->tree, (std::vector<std::string>{"src/a.rs", "README"}));

  // The same record by position.
  auto by_position = parse_workstate(json::array({{{"c", {1}}}, nullptr, nullptr, nullptr}));
  ASSERT_FALSE(by_position.ok());  // a null "file" is a wrong type in either form
  // The positions are agg, file, users, tree. An empty object in the second place is accepted
  // where null was not, and a null tree is fine.
  auto positional = parse_workstate(json::array({{{"c", {1}}}, json::object(), json::array(), nullptr}));
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(positional->agg->at("c"), (std::vector<std::int32_t>{1}));

  struct Case {
    const char* name;
    json reply;
    bool ok;
    std::string error_part;  // a part of the reader's message
  };
  // Null is accepted for "users" but refused for "file" and for "changes". 4294967296 is 2^32,
  // above the signed 32-bit maximum of 2147483647, so it must be refused rather than wrapped.
  const Case cases[] = {
      {"empty object", json::object(), true, ""},
      {"empty file record", {{"file", json::object()}}, true, ""},
      {"null users", {{"users", nullptr}}, true, ""},
      {"empty users", {{"users", json::array()}}, true, ""},
      {"file without changes", {{"file", {{"_id", "f"}, {"repo", "r"}, {"file", "x"}}}}, true, ""},
      {"null file", {{"file", nullptr}}, false, "WorkstateFile"},
      {"user without email", {{"users", {{{"_id", "u"}}}}}, false, "missing field `email`"},
      {"users not a list", {{"users", "u"}}, false, "expected a sequence"},
      {"null changes", {{"file", {{"_id", "f"}, {"repo", "r"}, {"file", "x"}, {"changes", nullptr}}}}, false, "map"},
      {"line beyond 32 bits", {{"agg", {{"c", {4294967296}}}}}, false, "i32"},
      {"text reply", "nope", false, "Workstate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_workstate(c.reply);
    // The message is built only for a failed result, since a successful one has no error to print.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string() : r.error().message());
    if (!c.ok) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
  auto empty = parse_workstate(json::object());
  EXPECT_FALSE(empty->agg || empty->file || empty->users || empty->tree);
  // An empty file record and an empty user list both read as absent, so callers need only one
  // check for "nothing there".
  EXPECT_FALSE(parse_workstate({{"file", json::object()}})->file.has_value());
  EXPECT_FALSE(parse_workstate({{"users", json::array()}})->users.has_value());
  // Leaving "changes" out gives an empty map, although an explicit null is an error in the table
  // above.
  EXPECT_TRUE(parse_workstate({{"file", {{"_id", "f"}, {"repo", "r"}, {"file", "x"}}}})->file->changes.empty());
}

// A record with a single field whose type the test picks, so that the record reader can be made to
// reject a given value and show its wording.
template <typename T>
struct Holding {
  T value;
  static const support::record::Spec& record_spec() {
    static const support::record::Spec spec{"Holding", {support::record::field<&Holding::value>("value")}};
    return spec;
  }
};

// A map read by hand names what it got as the record reader does, floats in its own form too.
TEST(WorkstateParse, AWrongTypeIsNamedAsTheRecordReaderNamesIt) {
  // None of these values is an object, so "agg" must refuse each one. The floats cover large and
  // small exponents, negative zero and a plain fraction, whose printed forms could differ between
  // two formatters.
  for (const json& got : {json(1e21), json(1e-7), json(-0.0), json(2.5), json(true), json(7), json(-3),
                          json("a\"b"), json::array({1})}) {
    SCOPED_TRACE(got.dump());
    auto read = parse_workstate({{"agg", got}});
    ASSERT_FALSE(read.ok());
    // The reader's own words for the same value where it expected something else.
    const json record = {{"value", got}};
    // The target type has to be wrong for the value: a string would be read successfully into a
    // string field, so strings are tried against bool and everything else against string.
    auto reader = got.is_string() ? support::record::read<Holding<bool>>(record).error()
                                  : support::record::read<Holding<std::string>>(record).error();
    std::string expected = reader.message();
    // Cuts the reader's message at its last ", expected ", keeping only the part that names the
    // value; the map's own expectation is appended for the comparison.
    expected.resize(expected.rfind(", expected "));
    EXPECT_EQ(read.error().message(), expected + ", expected a map");
  }
}

TEST(WorkstateHighlights, DistinctLinesAscending) {
  EXPECT_EQ(DiffService::get_highlighted_lines({{"a", {5, 3}}, {"b", {3, 9}}}),
            (std::vector<std::int32_t>{3, 5, 9}));
  // Zero and negative numbers are not filtered out; they are only sorted.
  EXPECT_EQ(DiffService::get_highlighted_lines({{"a", {0, -2}}}), (std::vector<std::int32_t>{-2, 0}));
  EXPECT_TRUE(DiffService::get_highlighted_lines({}).empty());
}

class WorkstateDownload : public cloud_test::CloudTest {
 protected:
  // The base set-up and the sign-in come before the service is built on the fixture's api, so each
  // test starts with a signed-in client and only has to script replies.
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    diff = std::make_shared<DiffService>(std::make_shared<quorrel::services::git::GitService>(5000), api,
                                         support::paths::work_dir(), std::chrono::seconds(30));
  }
  std::shared_ptr<DiffService> diff;
};

TEST_F(WorkstateDownload, QueryValuesAreEncodedAndFailuresNamed) {
  cloud.on("GET", "/v2/repos/workstate", kit::Reply::json(200, {{"agg", {{"c", {2, 1}}}}}));
  auto ws = diff->download_workstate("host:team/app", "src\\a b&c=d.rs", "vscode-1&x=y");
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(DiffService::get_highlighted_lines(*ws->agg), (std::vector<std::int32_t>{1, 2}));
  const auto req = cloud.requests_for("GET", "/v2/repos/workstate").at(0);
  // Each value is percent-encoded by itself: a raw & or = inside it would split the query into
  // other parameters. The space becomes %20 rather than a plus sign, and the backslash is sent as
  // %5C, not turned into a slash.
  EXPECT_EQ(req.target,
            "/v2/repos/workstate?origin=host%3Ateam%2Fapp&fpath=src%5Ca%20b%26c%3Dd.rs&clientId=vscode-1%26x%3Dy");
  EXPECT_EQ(req.param("fpath"), "src\\a b&c=d.rs");

  // The request succeeds with status 200 but the body breaks the record's rules, so the error has
  // to begin with the parse prefix.
  cloud.on("GET", "/v2/repos/workstate", kit::Reply::json(200, {{"file", nullptr}}));
  auto bad = diff->download_workstate("o", "f", "0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("Failed to parse workstate response: ", 0), 0u) << bad.error().message();

  // The body is valid JSON, but the status is 500: the failure must be reported as a failed
  // request, not as a parse error.
  cloud.on("GET", "/v2/repos/workstate", kit::Reply::json(500, {{"message", "down"}}));
  auto failed = diff->download_workstate("o", "f", "0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().find("Failed to parse"), std::string::npos);
}

}  // namespace
