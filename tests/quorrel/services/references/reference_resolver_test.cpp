// Tests of the reference resolver: shapes from text, id expansion, prefix lookups, budget.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/references/reference_resolver.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace {

using nlohmann::json;
using namespace quorrel::services::references::reference_resolver;
using quorrel::services::api::ApiService;
using quorrel::services::references::label_resolver::LabelResolver;

// The two UUIDs share their first eight digits, so "0a1b2c3d" stands for one id only as long as
// just one of them is known.
constexpr const char* kUuid = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kUuid2 = "0a1b2c3d-1111-4000-8000-00000000000b";
constexpr const char* kIntent = "65a0b1c2d3e4f5a6b7c8d9e0";

// A hex prefix needs at least eight digits and no dashes. Exactly 24 digits make a Hex24, while
// 23, 25 or 32 digits are again a prefix. Upper case is accepted, but braces, a trailing dash or a
// missing digit turn a UUID into Other.
TEST(ReferenceShapes, AreDecidedByTheTextAlone) {
  struct Case {
    const char* text;
    ReferenceShape want;
  };
  const Case cases[] = {
      {"0A1B2C3D-0000-4000-8000-00000000000A", ReferenceShape::Canonical},
      {"0a1b2c3d-0000-4000-8000-00000000000a-", ReferenceShape::Other},
      {"{0a1b2c3d-0000-4000-8000-00000000000a}", ReferenceShape::Other},
      {"0a1b2c3d-0000-4000-8000-00000000000", ReferenceShape::Other},
      {kIntent, ReferenceShape::Hex24},
      {"65a0b1c2d3e4f5a6b7c8d9e", ReferenceShape::HexPrefix},
      {"65a0b1c2d3e4f5a6b7c8d9e0f", ReferenceShape::HexPrefix},
      {"0a1b2c3d00004000800000000000000a", ReferenceShape::HexPrefix},
      {"65a0b1c2d3e4f5a6b7c8d9eZ", ReferenceShape::Other},
      {"0a1b2c3", ReferenceShape::Other},
      {"0a1b2c3g", ReferenceShape::Other},
      {"0a1b2c3d", ReferenceShape::HexPrefix},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_of(c.text), c.want) << c.text;
  EXPECT_EQ(normalize_candidate("  0A1B\t"), "0a1b");
}

// Runs a ReferenceResolver on a real ApiService and LabelResolver that talk to a fake cloud. The
// resolver and the tests share one label cache, so a label remembered through labels is found by
// resolve, and one found by resolve can be read back through labels.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorrel::services::api::ApiServiceOptions options;
    options.base_url = cloud.url() + "/v2";
    api = ApiService::create(quorrel::services::storage::StorageCache::in_memory(), options);
    api->set_auth(cloud_test::auth_response("access", "refresh"));
    labels = std::make_shared<LabelResolver>(api);
    resolver = std::make_unique<ReferenceResolver>(labels, api);
  }
  // Counts lookups over all prefixes, since each prefix has a path of its own; rfind from position
  // 0 is a starts-with test.
  std::size_t prefix_requests() const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.path.rfind("/v2/decisions/by-prefix/", 0) == 0 ? 1 : 0;
    return n;
  }

  kit::TempHome home;
  // Declared before the services, so it is destroyed after the fixture has let go of them.
  kit::FakeHttpServer cloud;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<LabelResolver> labels;
  std::unique_ptr<ReferenceResolver> resolver;
};

TEST_F(ResolverTest, ExpandsKnownIdsLooksPrefixesUpAndKeepsCandidateOrder) {
  labels->remember_decision("o", kUuid, "Use tokens", "architecture", {});
  labels->remember_intent("o", kIntent, "Login form", "active");
  cloud.on("GET", "/v2/decisions/by-prefix/deadbeef",
           kit::Reply::json(200, {{"decision", {{"decisionId", kUuid2}, {"summary", "Cache it"}, {"type", "t"}}}}));
  // A 200 with a null decision means no match: the candidate is dropped from the result, though
  // its request was made.
  cloud.on("GET", "/v2/decisions/by-prefix/cafebabe", kit::Reply::json(200, {{"decision", nullptr}}));
  cloud.set_default(404, "{}");

  const auto out = resolver->resolve(
      "o",
      {"  0A1B2C3D ",  // one known UUID begins with it: expanded, no lookup
       kUuid,          // the same id again: skipped
       kIntent, "DEADBEEF", "cafebabe", "not-an-id", "1234567"},
      {kUuid, std::string(kIntent), "garbage"});
  // Seven candidates give three results: the repeated UUID, the unmatched "cafebabe", "not-an-id"
  // and the seven-digit "1234567" fall away.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, kUuid);
  EXPECT_EQ(out[0].label, "Use tokens");
  EXPECT_EQ(out[1].id, kIntent);
  EXPECT_EQ(out[1].kind, RefKind::intent);
  // A looked-up entity keeps the normalized prefix as its id, whereas an expanded one (out[0])
  // carries the full UUID.
  EXPECT_EQ(out[2].id, "deadbeef");
  EXPECT_EQ(out[2].label, "Cache it");
  // Only "deadbeef" and "cafebabe" were asked for; the expanded prefix and the two full ids came
  // from the cache.
  EXPECT_EQ(prefix_requests(), 2u);
  // The prefix's full id is answered from the cache afterwards.
  ASSERT_TRUE(labels->decision("o", kUuid2));
  EXPECT_EQ(labels->decision("o", kUuid2)->summary, "Cache it");
  EXPECT_EQ(cloud.requests_for("GET", "/v2/decisions/by-prefix/deadbeef").at(0).param("origin"), "o");
}

TEST_F(ResolverTest, PrefixLookupsStopAtTheBudgetButFullIdsStillResolve) {
  cloud.set_default(404, "{}");
  labels->remember_intent("o", kIntent, "Login form", "active");
  std::vector<std::string> candidates;
  // Gives "abcdef10" to "abcdef30", 21 distinct eight-digit prefixes that begin neither known
  // UUID, so each would need a lookup of its own.
  for (int i = 0; i < 21; ++i) candidates.push_back(std::string("abcdef") + std::to_string(10 + i));
  candidates.push_back(kIntent);
  // Two known UUIDs share the prefix: no expansion, a lookup under the prefix itself.
  const auto out = resolver->resolve("o", candidates, {kUuid, kUuid2});
  // The 21st prefix gets no request. The intent stands after it in the list and still resolves, so
  // a spent budget skips prefixes but does not end the loop over candidates.
  EXPECT_EQ(prefix_requests(), 20u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, kIntent);
}

}  // namespace
