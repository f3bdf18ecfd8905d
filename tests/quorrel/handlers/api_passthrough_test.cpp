// Tests of cloud passthrough handlers: signed out, replies, failures and their helpers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/binder.hpp"
#include "quorrel/handlers/api_passthrough.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"

namespace {

using nlohmann::json;
using quorrel::handlers::IpcMessage;
using quorrel::handlers::QuorrelResponse;
namespace pt = quorrel::handlers::api_passthrough;

// The domain, sender and agent id are fixed, non-empty values, so expect_echoes has something real
// to compare. Only the action and the data vary.
IpcMessage request(const std::string& action, json data = json::object()) {
  IpcMessage msg;
  msg.domain = "feature";
  msg.action = action;
  msg.data = std::move(data);
  msg.quv = "vscode-3";
  msg.agent_id = "agent-9";
  return msg;
}

// The request's reply as the engine writes it: the outcome, a failure in the shape the action's
// binding declares.
QuorrelResponse as_reply(const IpcMessage& msg, support::Result<json> outcome) {
  // Built on the first call and then shared by all tests, since it is only read.
  static const quorrel::state::Binder engine = quorrel::state::engine_domains();
  // The shape is looked up by domain and action and then dereferenced, so a test must use an
  // action that the engine binds under "feature".
  const auto* shape = engine.failure_shape(msg.domain, msg.action);
  // A success goes through with its value untouched; a failure turns into data with "error" and
  // "success" false. Either way the result is ok, which the next line checks.
  auto shaped = quorrel::state::shaped_failure(*shape, msg, std::move(outcome));
  EXPECT_TRUE(shaped.ok());
  return QuorrelResponse{msg.domain, msg.action, shaped.ok() ? *shaped : json(), msg.quv, msg.agent_id};
}

// Uses EXPECT throughout, so one run reports each field that was not echoed.
void expect_echoes(const QuorrelResponse& r, const IpcMessage& msg) {
  EXPECT_EQ(r.domain, msg.domain);
  EXPECT_EQ(r.action, msg.action);
  EXPECT_EQ(r.quv, msg.quv);
  EXPECT_EQ(r.agent_id, msg.agent_id);
}

// Adds nothing to the cloud fixture; it gives these tests a suite name of their own.
class PassthroughTest : public cloud_test::CloudTest {};

// sign_in() is left out on purpose. The empty request log shows that the refusal is made locally,
// before anything goes to the cloud.
TEST_F(PassthroughTest, SignedOutAnswersTheFailureAndSendsNothing) {
  const auto msg = request("create", {{"origin", "github.com/acme/app"}});
  const auto r = as_reply(msg, pt::passthrough(*api, "POST", "/features", msg.data));
  expect_echoes(r, msg);
  EXPECT_EQ(r.data, (json{{"error", "Not authenticated. Sign in to Velk Code and retry."}, {"success", false}}));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(PassthroughTest, AnsweredValueBecomesTheReplyData) {
  sign_in();
  const json created = {{"id", "f-9"}, {"name", "Checkout"}, {"tags", {"a", "b"}}};
  cloud.on("POST", "/v2/features", kit::Reply::json(201, created));
  // A bare number, to show that a reply need not be an object.
  cloud.on("GET", "/v2/features/count", kit::Reply::json(200, 7));

  const auto create = request("create", {{"origin", "github.com/acme/app"}, {"name", "Checkout"}});
  const auto r = as_reply(create, pt::passthrough(*api, "POST", "/features", create.data));
  expect_echoes(r, create);
  EXPECT_EQ(r.data, created);
  const auto posted = cloud.requests_for("POST", "/v2/features");
  ASSERT_EQ(posted.size(), 1u);
  // The body is the request's data as it stands, "origin" included; passthrough itself strips
  // nothing.
  EXPECT_EQ(posted[0].json(), create.data);
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer access-1");

  const auto count = request("count", {{"origin", "github.com/acme/app"}});
  // No body is passed, and the query is already percent-encoded in the path. The fake decodes
  // "github.com%2Facme%2Fapp" back to "github.com/acme/app", which shows that it was not encoded a
  // second time.
  const auto c = as_reply(count, pt::passthrough(*api, "GET", "/features/count?origin=github.com%2Facme%2Fapp"));
  EXPECT_EQ(c.data, json(7)) << "any JSON value passes through as it came";
  const auto got = cloud.requests_for("GET", "/v2/features/count");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].param("origin"), "github.com/acme/app");
  EXPECT_TRUE(got[0].body.empty());
}

TEST_F(PassthroughTest, CloudFailureBecomesFailureDataNamingTheMethod) {
  sign_in();
  struct Case {
    std::string method;
    kit::Reply reply;
    std::string error;
  };
  // The message is built from the method, the status and the raw body. The PATCH row has a JSON
  // body to show that it is quoted as text and not parsed for its "message".
  const std::vector<Case> cases = {
      {"GET", kit::Reply(404, "feature not found"), "API GET failed: API request failed (404): feature not found"},
      {"DELETE", kit::Reply(404, "feature not found"),
       "API DELETE failed: API request failed (404): feature not found"},
      {"PATCH", kit::Reply(422, R"({"message":"bad name"})"),
       R"(API PATCH failed: API request failed (422): {"message":"bad name"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    cloud.on(c.method, "/v2/features/f-1", c.reply);
    // The action is "get" in every row, so the method named in the error must come from the
    // argument to passthrough and not from the action.
    const auto msg = request("get", {{"origin", "o"}, {"id", "f-1"}});
    // Only PATCH carries a body; the other methods pass nullopt, which means no body at all.
    const auto r = as_reply(msg, pt::passthrough(*api, c.method, "/features/f-1",
                                                 c.method == "PATCH" ? std::optional<json>(json{{"name", ""}})
                                                                     : std::nullopt));
    expect_echoes(r, msg);
    EXPECT_EQ(r.data, (json{{"error", c.error}, {"success", false}}));
  }
}

TEST(PassthroughHelpersTest, RequireStrTakesOnlyNonEmptyText) {
  struct Case {
    json data;
    // Empty when the row expects a refusal.
    std::optional<std::string> value;
  };
  // The number 5 is refused and not turned into "5". Data that is no object, such as an array or
  // null, is refused like a missing member and does not throw.
  const std::vector<Case> cases = {
      {{{"id", "f-1"}, {"origin", "o"}}, "f-1"},
      {{{"origin", "o"}}, std::nullopt},
      {{{"id", ""}}, std::nullopt},
      {{{"id", 5}}, std::nullopt},
      {{{"id", nullptr}}, std::nullopt},
      {json::array({"f-1"}), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = pt::require_str(c.data, "id");
    if (c.value) {
      ASSERT_TRUE(got.ok()) << c.data.dump();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok()) << c.data.dump();
      // One message covers absent, empty and wrongly typed values alike, so a caller cannot tell
      // them apart.
      EXPECT_EQ(got.error().message(), "action requires 'id'");
    }
  }
}

TEST(PassthroughHelpersTest, BodyWithoutCopiesEverythingButTheNamedMembers) {
  // The inner "id" is there to show that only top-level members are removed.
  const json data = {{"id", "f-1"}, {"origin", "o"}, {"name", "n"}, {"nested", {{"id", "keep"}}}};
  struct Case {
    json data;
    std::vector<std::string> names;
    json expected;
  };
  // A name that is not present is ignored, and an empty list copies the whole object. Data that is
  // no object gives an empty object even when there is nothing to remove, as the "text" row shows.
  const std::vector<Case> cases = {
      {data, {"id"}, {{"origin", "o"}, {"name", "n"}, {"nested", {{"id", "keep"}}}}},
      {data, {"id", "name", "absent"}, {{"origin", "o"}, {"nested", {{"id", "keep"}}}}},
      {data, {}, data},
      {json::array({1, 2}), {"id"}, json::object()},
      {json("text"), {}, json::object()},
      {json(nullptr), {"id"}, json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::body_without(c.data, c.names), c.expected) << c.data.dump();
}

TEST(PassthroughHelpersTest, ErrResponseEchoesTheRequest) {
  const auto msg = request("patch");
  // The error converts to a failed Result, so a refusal made before any cloud call takes the same
  // path as a cloud failure.
  const auto r = as_reply(msg, support::Error("action requires 'origin'"));
  expect_echoes(r, msg);
  // Comparing the dumped text is stable because nlohmann::json keeps object keys sorted, which
  // puts "error" before "success".
  EXPECT_EQ(r.data.dump(), R"({"error":"action requires 'origin'","success":false})");
}

}  // namespace
