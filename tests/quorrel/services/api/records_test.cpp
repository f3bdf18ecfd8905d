// Tests of the account records: read rules, unlisted and absent keys, repeated keys refused.
#include "quorrel/services/api/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace quorrel::services::api;
using nlohmann::json;

// Reads a record of any kind and reports success or the reader's error.
using Reader = std::function<std::string(const json&)>;
template <typename T>
Reader reader() {
  return [](const json& j) {
    auto r = T::from_json(j);
    return r.ok() ? std::string("ok") : r.error().message();
  };
}

TEST(AccountRecords, ReadRulesPerRecord) {
  const json token = {{"token", "t"}, {"expires", "2030-01-01T00:00:00Z"}};
  const json user = {{"_id", "u1"}, {"email", "a@b"}};
  struct Case {
    std::string name;
    Reader read;
    json value;
    std::string expected;  // "ok" or a part of the error
  };
  const std::vector<Case> cases = {
      {"user minimal", reader<User>(), user, "ok"},
      {"user without _id", reader<User>(), {{"email", "a@b"}}, "missing field `_id`"},
      {"user with active as text", reader<User>(), {{"_id", "u"}, {"email", "e"}, {"active", "yes"}}, "invalid type"},
      {"user from an array", reader<User>(), json::array({"u", "e"}), "invalid type: sequence"},
      {"token with extra key", reader<TokenInfo>(), {{"token", "t"}, {"expires", "x"}, {"scope", "all"}}, "ok"},
      {"token without expires", reader<TokenInfo>(), {{"token", "t"}}, "missing field `expires`"},
      {"tokens without refresh", reader<Tokens>(), {{"access", token}}, "missing field `refresh`"},
      {"reply with extra key", reader<AuthResponse>(),
       {{"user", user}, {"tokens", {{"access", token}, {"refresh", token}}}, {"welcome", true}}, "ok"},
      {"reply whose user lacks email", reader<AuthResponse>(),
       {{"user", {{"_id", "u"}}}, {"tokens", {{"access", token}, {"refresh", token}}}}, "missing field `email`"},
      {"reply whose tokens lack refresh", reader<AuthResponse>(),
       {{"user", user}, {"tokens", {{"access", token}}}}, "missing field `refresh`"},
      {"recent project, branch null", reader<RecentProject>(),
       {{"root", "/r"}, {"name", "n"}, {"origin", "o"}, {"branch", nullptr}, {"last_accessed", 5}}, "ok"},
      {"recent project, fractional time", reader<RecentProject>(),
       {{"root", "/r"}, {"name", "n"}, {"origin", "o"}, {"last_accessed", 1.5}}, "invalid type"},
      {"recent project, time as text", reader<RecentProject>(),
       {{"root", "/r"}, {"name", "n"}, {"origin", "o"}, {"last_accessed", "5"}}, "invalid type"},
      {"recent project without origin", reader<RecentProject>(),
       {{"root", "/r"}, {"name", "n"}, {"last_accessed", 5}}, "missing field `origin`"},
      {"group without order", reader<ProjectGroup>(), {{"id", "g"}, {"name", "G"}}, "missing field `order`"},
      {"prompt with negative version", reader<PromptEntry>(),
       {{"id", "p"}, {"version", -1}, {"system", "s"}}, "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.read(c.value);
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }
  }
}

TEST(AccountRecords, UserKeepsUnlistedKeysAndWritesAbsentOnesAsNull) {
  const json in = {{"_id", "u1"},
                   {"email", "a@b"},
                   {"lang", "de"},
                   {"plan", {{"tier", "team"}, {"seats", json::array({1, 2})}}},
                   {"score", 4.5},
                   {"nothing", nullptr}};
  auto user = User::from_json(in);
  ASSERT_TRUE(user.ok()) << user.error().message();
  const json out = user->to_json();
  for (const auto& [k, v] : in.items()) EXPECT_EQ(out.at(k), v) << k;
  for (const char* k : {"name", "avatar", "company", "phone", "createdAt", "updatedAt", "active"}) {
    ASSERT_TRUE(out.contains(k)) << k;
    EXPECT_TRUE(out[k].is_null()) << k;
  }
  auto again = User::from_json(out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *user);
}

TEST(AccountRecords, WrittenRecordsCarryEveryListedKey) {
  auto token = TokenInfo::from_json({{"token", "t"}, {"expires", "e"}, {"scope", "dropped"}});
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->to_json(), (json{{"_id", nullptr},
                                    {"token", "t"},
                                    {"expires", "e"},
                                    {"user", nullptr},
                                    {"kind", nullptr},
                                    {"denied", nullptr},
                                    {"createdAt", nullptr}}));

  auto project = RecentProject::from_json({{"root", "/r"}, {"name", "n"}, {"origin", "o"}, {"last_accessed", 7}});
  ASSERT_TRUE(project.ok());
  EXPECT_FALSE(project->branch.has_value());
  EXPECT_EQ(project->to_json(),
            (json{{"root", "/r"}, {"name", "n"}, {"origin", "o"}, {"branch", nullptr}, {"last_accessed", 7}}));

  EXPECT_EQ((AuthCredentials{"a@b", "pw"}.to_json().dump()), R"({"email":"a@b","password":"pw"})");
}

TEST(AccountRecords, ReplyTextWithARepeatedKeyIsRefused) {
  const std::string text =
      R"({"user":{"_id":"u","email":"a","email":"b"},)"
      R"("tokens":{"access":{"token":"t","expires":"e"},"refresh":{"token":"r","expires":"e"}}})";
  auto r = AuthResponse::from_text(text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("email"), std::string::npos) << r.error().message();
}

TEST(AccountRecords, NewRecentProjectIsStampedWithTheCurrentTime) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto p = RecentProject::make("/r", "n", "o", "main");
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(p.last_accessed, before);
  EXPECT_LE(p.last_accessed, after);
  EXPECT_EQ(p.branch, "main");
}

}  // namespace
