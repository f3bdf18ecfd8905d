// Context labels per client and file, and their uploads.

#include "quorrel/services/context/context_service.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/api/cloud_fixture.hpp"

namespace {

using nlohmann::json;
using quorrel::services::context::ContextRequest;
using quorrel::services::context::ContextService;
using quorrel::services::context::Selection;
namespace rec = support::record;

// Drives ContextService against a fake cloud: a request adds or removes labels on lines of a file,
// and the outcome holds that file's lines, a summary of the client's files and any upload error.
// The tests build requests with lines() and request(), and send them through the fixture's apply()
// or, where a refusal is expected, straight to apply_context. Labels build up in the one service
// of a test, so later expectations rest on earlier calls. The last test reads requests from JSON
// without a service.
const std::string kApply = "/v2/context/apply";

Selection lines(std::int32_t first, std::int32_t last) {
  Selection s;
  s.start = {first, 0};
  s.end = {last, 4};
  s.anchor = {first, 0};
  s.active = {last, 4};
  return s;
}

// The JSON read here has no labels and an empty selection list, so op goes through the record
// reader while selections and labels are set on the result directly. Passing nullopt leaves the
// labels unset, which is not the same as an empty list.
ContextRequest request(const std::string& file, std::vector<Selection> selections, const char* op,
                       std::optional<std::vector<std::string>> labels, const std::string& quv = "vscode-1") {
  json j = {{"fpath", file}, {"selections", json::array()}, {"op", op}, {"quv", quv}};
  auto r = rec::read<ContextRequest>(j);
  EXPECT_TRUE(r.ok()) << r.error().message();
  r->selections = std::move(selections);
  r->context = std::move(labels);
  return *r;
}

// Line -> labels of a file context.
json line_map(const quorrel::services::context::FileContext& file) {
  // Starting from an object makes a file without lines compare equal to {} instead of null. The
  // keys are text, so the order of the lines is lost here and has to be checked apart from this
  // map.
  json out = json::object();
  for (const auto& l : file.lines) out[std::to_string(l.line)] = l.context;
  return out;
}

class ContextServiceTest : public cloud_test::CloudTest {
 protected:
  // The base set-up comes first, since the lines after it use the fake cloud and api. The upload
  // route answers 200 by default; a test that wants a failure registers the route again.
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    cloud.on("POST", kApply, kit::Reply::json(200, {{"ok", true}}));
    service = std::make_shared<ContextService>(api);
    // Only paths that begin with /repo/ get an origin. Any other path gives nullopt, which lets a
    // test see an upload for a file without a known origin.
    service->set_origin_resolver([](std::string_view path) -> std::optional<std::string> {
      if (path.rfind("/repo/", 0) == 0) return std::string("github.com:team/app");
      return std::nullopt;
    });
  }

  // For requests that must be accepted. A refusal fails the test but yields an empty outcome, so
  // the caller can go on without dereferencing an error. An upload that fails is not a refusal: it
  // arrives in upload_error of a good outcome.
  quorrel::services::context::ApplyOutcome apply(ContextRequest r) {
    auto out = service->apply_context(std::move(r));
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : quorrel::services::context::ApplyOutcome{};
  }

  std::shared_ptr<ContextService> service;
};

TEST_F(ContextServiceTest, LabelsFollowAddAndDelOverSelectedLines) {
  struct Step {
    ContextRequest req;
    json lines;  // the file's lines after the step
  };
  const std::vector<Step> steps = {
      {request("/repo/a.rs", {lines(3, 4), lines(-1, -1)}, "add", {{"b", "a", "b"}}),
       {{"-1", {"a", "b"}}, {"3", {"a", "b"}}, {"4", {"a", "b"}}}},
      {request("/repo/a.rs", {lines(4, 5)}, "add", {{"c", "a"}}),
       {{"-1", {"a", "b"}}, {"3", {"a", "b"}}, {"4", {"a", "b", "c"}}, {"5", {"a", "c"}}}},
      {request("/repo/a.rs", {lines(3, 3), lines(9, 9)}, "del", {{"a"}}),
       {{"-1", {"a", "b"}}, {"3", {"b"}}, {"4", {"a", "b", "c"}}, {"5", {"a", "c"}}, {"9", json::array()}}},
      // No labels: missing entries appear, nothing else changes; a reversed range touches nothing.
      {request("/repo/a.rs", {lines(10, 10), lines(8, 2)}, "add", std::nullopt),
       {{"-1", {"a", "b"}}, {"3", {"b"}}, {"4", {"a", "b", "c"}}, {"5", {"a", "c"}}, {"9", json::array()},
        {"10", json::array()}}},
      {request("/repo/a.rs", {}, "del", {{"zzz"}}),
       {{"-1", {"a", "b"}}, {"3", {"b"}}, {"4", {"a", "b", "c"}}, {"5", {"a", "c"}}, {"9", json::array()},
        {"10", json::array()}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto out = apply(steps[i].req);
    EXPECT_EQ(line_map(out.file_context), steps[i].lines);
    EXPECT_EQ(out.file_context.user, "vscode-1");
    EXPECT_EQ(out.file_context.repo, "default");
    std::vector<std::int32_t> order;
    for (const auto& l : out.file_context.lines) order.push_back(l.line);
    // The map comparison above cannot see the order of the lines, so it is checked here; line -1
    // has to come first.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_FALSE(out.upload_error.has_value());
  }
  // A second file of the same client: listed after the first, and the summary's labels are its own.
  auto b = apply(request("/repo/b.rs", {lines(1, 1)}, "add", {{"z"}}));
  const json summary = rec::write<quorrel::services::context::ProjectContext, json>(b.project_context);
  EXPECT_EQ(summary,
            (json{{"context", {"z"}},
                  {"files", {{{"context", {"a", "b", "c"}}, {"file", "/repo/a.rs"}}, {{"context", {"z"}}, {"file", "/repo/b.rs"}}}},
                  {"repo", "default"},
                  {"user", "vscode-1"}}));
  // Another client's contexts are its own.
  auto other = apply(request("/repo/a.rs", {lines(1, 1)}, "add", {{"q"}}, "cursor-1"));
  EXPECT_EQ(line_map(other.file_context), (json{{"1", {"q"}}}));
  EXPECT_EQ(other.project_context.files.size(), 1u);
}

TEST_F(ContextServiceTest, UploadCarriesTheProjectsOriginAndItsRealOutcome) {
  apply(request("/repo/a.rs", {lines(2, 3)}, "add", {{"auth"}}));
  apply(request("/elsewhere/x.rs", {lines(1, 1)}, "del", std::nullopt));
  const auto sent = cloud.requests_for("POST", kApply);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].json(), (json{{"activePath", "/repo/a.rs"},
                                  {"context", {"auth"}},
                                  {"op", "add"},
                                  {"origin", "github.com:team/app"},
                                  {"selections",
                                   {{{"active", {{"character", 4}, {"line", 3}}},
                                     {"anchor", {{"character", 0}, {"line", 2}}},
                                     {"end", {{"character", 4}, {"line", 3}}},
                                     {"start", {{"character", 0}, {"line", 2}}}}}}}));
  // The resolver knows no origin for /elsewhere/, and the key is then left out instead of being
  // sent as null.
  EXPECT_FALSE(sent[1].json().contains("origin"));
  EXPECT_TRUE(sent[1].json()["context"].is_null());

  // A refused upload is reported; the labels stay.
  cloud.on("POST", kApply, kit::Reply::json(500, {{"message", "down"}}));
  // apply() also expects an accepted request here: the 500 must not turn the whole call into an
  // error.
  auto failed = apply(request("/repo/a.rs", {lines(7, 7)}, "add", {{"x"}}));
  ASSERT_TRUE(failed.upload_error.has_value());
  EXPECT_NE(failed.upload_error->find("500"), std::string::npos) << *failed.upload_error;
  EXPECT_EQ(line_map(failed.file_context)["7"], json({"x"}));
}

TEST_F(ContextServiceTest, OversizedSelectionIsRefusedBeforeAnythingChanges) {
  auto r = service->apply_context(request("/repo/a.rs", {lines(1, 100000)}, "add", {{"ok"}}));
  ASSERT_TRUE(r.ok());
  auto refused = service->apply_context(request("/repo/a.rs", {lines(0, 100000)}, "add", {{"big"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Selection spans 100001 lines (lines 0 to 100000); at most 100000 are allowed");
  // This range holds 2^32 lines, a count that does not fit in 32 bits. Counting in the type of the
  // line numbers would overflow, and the range could slip past the limit.
  auto extreme = service->apply_context(
      request("/repo/a.rs", {lines(INT32_MIN, INT32_MAX)}, "add", {{"big"}}));
  ASSERT_FALSE(extreme.ok());
  // The bound is the request's: many selections within it each add up past it.
  std::vector<Selection> many;
  // Each selection covers 100000 lines, for example 200000 to 299999, and so passes alone; the 40
  // together make 4000000.
  for (int i = 0; i < 40; ++i) many.push_back(lines(200000 + i * 100000, 200000 + i * 100000 + 99999));
  auto spread = service->apply_context(request("/repo/a.rs", many, "add", {{"big"}}));
  ASSERT_FALSE(spread.ok());
  EXPECT_EQ(spread.error().message(), "Selections span more than 100000 lines together; at most 100000 are allowed");
  // Two ranges of 50000 lines add up to exactly 100000, so the limit on the sum is inclusive too.
  auto two = service->apply_context(request("/repo/b.rs", {lines(0, 49999), lines(60000, 109999)}, "add", {{"ok"}}));
  ASSERT_TRUE(two.ok()) << two.error().message();
  // Five requests were made and two accepted. A refused one must not reach the cloud either.
  EXPECT_EQ(cloud.requests_for("POST", kApply).size(), 2u);
  auto after = apply(request("/repo/a.rs", {}, "add", std::nullopt));
  EXPECT_EQ(after.file_context.lines.size(), 100000u);
}

TEST(ContextRequestRecord, ReaderRules) {
  struct Case {
    json value;
    std::string error;  // empty when it reads
  };
  const json sel = {{"active", {{"line", 1}, {"character", 0}}},
                    {"anchor", {{"line", 1}, {"character", 0}}},
                    {"end", {{"line", 1}, {"character", 0}}},
                    {"start", {{"line", 1}, {"character", 0}}}};
  // A record reads from an object or from an array by position, where a null in third place is
  // accepted. A missing fpath or op, an op other than the known ones and selections that are not a
  // list are errors.
  const Case cases[] = {
      {{{"fpath", "f"}, {"selections", {sel}}, {"op", "add"}, {"quv", "q"}, {"rel", "anything"}}, ""},
      {json::array({"f", json::array(), nullptr, {"l"}, "del", "q"}), ""},
      {{{"selections", json::array()}}, "missing field `fpath`"},
      {{{"fpath", "f"}, {"selections", json::array()}, {"quv", "q"}}, "missing field `op`"},
      {{{"fpath", "f"}, {"selections", json::array()}, {"op", "mod"}, {"quv", "q"}}, "unknown variant"},
      {{{"fpath", "f"}, {"selections", "x"}, {"op", "add"}, {"quv", "q"}}, "expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = rec::read<ContextRequest>(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      // Only a part of the message is looked for, so the reader may add detail around it.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
