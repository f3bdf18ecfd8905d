// Tests of local intent suggestions: prompt, reading the model's answer, the command end to end.
#include "quorrel/services/llm/local_intents.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "kit/command_table.hpp"
#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "support/record.hpp"

namespace {

namespace local_intents = quorrel::services::llm::local_intents;

using namespace std::chrono_literals;
using local_intents::LocalIntentService;
using nlohmann::json;

// --- Prompt -----------------------------------------------------------------------------

std::vector<local_intents::DiffFile> sample_diff() {
  std::vector<local_intents::DiffFile> files;
  auto read = support::record::read_value(json::parse(R"j([
    {"path": "src/app.rs", "additions": 1, "deletions": 1, "hunks": [
      {"oldStart": 10, "oldLines": 2, "newStart": 10, "newLines": 2, "context": "@@ -10,2 +10,2 @@ fn main()",
       "lines": [
        {"type": "context", "content": "let a = 1;", "oldLineNo": 10, "newLineNo": 10},
        {"type": "del", "content": "let b = 2;", "oldLineNo": 11},
        {"type": "add", "content": "let b = 3;", "newLineNo": 11}]},
      {"oldStart": 40, "oldLines": 0, "newStart": 41, "newLines": 1, "lines": [
        {"type": "", "content": "odd", "newLineNo": null}]}]}
  ])j"), files);
  EXPECT_TRUE(read.ok()) << read.error().message();
  return files;
}

TEST(LocalIntentsPrompt, DiffLinesCarryTheirPrefixAndNewLineMarker) {
  EXPECT_EQ(LocalIntentService::format_diffs_for_prompt(sample_diff()),
            "\n### File: src/app.rs\n"
            "Changes: +1 -1\n"
            "\n#### @@ -10,2 +10,2 @@ fn main()\n"
            "@@ -10,2 +10,2 @@\n"
            " [L10] let a = 1;\n"
            "- let b = 2;\n"
            "+[L11] let b = 3;\n"
            "@@ -40,0 +41,1 @@\n"
            "  odd\n");
}

TEST(LocalIntentsPrompt, ExistingIntentsAddASectionAndASkeletonLine) {
  const std::vector<local_intents::ExistingIntentContext> existing = {
      {"int_1", "Add login", "Sign-in form", "feature", "active"}};
  const std::string prompt = LocalIntentService::build_prompt("CHANGES", existing);
  EXPECT_EQ(prompt,
            "You are a code analysis assistant. Analyze code changes and group them into semantic \"intents\".\n"
            "\n"
            "INSTRUCTIONS:\n"
            "1. Read the diff changes below\n"
            "2. Group related changes into intents (cohesive units of work)\n"
            "3. Each intent needs: title (imperative mood), description, templateType, confidence, blocks, reasoning\n"
            "4. templateType must be: \"feature\", \"refactor\", or \"exploration\"\n"
            "5. Ungroupable changes go in unassignedBlocks\n"
            "6. Use line numbers from [L##] markers for startLine and endLine\n"
            "7. Only include lines that are additions (lines with + prefix)\n"
            "\n"
            "EXISTING INTENTS (PREFER assigning to these when changes fit):\n"
            "- [int_1] Add login (feature): Sign-in form\n"
            "\n"
            "IMPORTANT: When changes fit an existing intent, include \"existingIntentId\" with the ID from above.\n"
            "\n"
            "OUTPUT FORMAT (JSON only, no markdown, no explanations):\n"
            "{\n"
            "  \"suggestions\": [{\n"
            "    \"existingIntentId\": \"optional ID if using existing intent\",\n"
            "    \"title\": \"string\",\n"
            "    \"description\": \"string\",\n"
            "    \"templateType\": \"feature|refactor|exploration\",\n"
            "    \"confidence\": 0.0-1.0,\n"
            "    \"reasoning\": \"string\",\n"
            "    \"blocks\": [{\"filePath\": \"string\", \"startLine\": number, \"endLine\": number, \"reason\": "
            "\"string\"}]\n"
            "  }],\n"
            "  \"unassignedBlocks\": []\n"
            "}\n"
            "\n"
            "CODE CHANGES:\n"
            "CHANGES\n"
            "\n"
            "Respond ONLY with valid JSON.");

  for (const auto& none : {std::optional<std::vector<local_intents::ExistingIntentContext>>(),
                           std::optional<std::vector<local_intents::ExistingIntentContext>>(std::in_place)}) {
    const std::string plain = LocalIntentService::build_prompt("CHANGES", none);
    EXPECT_EQ(plain.find("EXISTING INTENTS"), std::string::npos);
    EXPECT_EQ(plain.find("existingIntentId"), std::string::npos);
    EXPECT_NE(plain.find("7. Only include lines that are additions (lines with + prefix)\n\nOUTPUT FORMAT"),
              std::string::npos);
  }
}

// --- Reading the model's answer -----------------------------------------------------------

constexpr const char* kAnswer =
    R"({"suggestions":[{"title":"Raise b","description":"d","templateType":"refactor","confidence":0.9,)"
    R"("reasoning":"r","blocks":[{"filePath":"src/app.rs","startLine":11,"endLine":11,"reason":"x"}]}],)"
    R"("unassignedBlocks":[{"filePath":"b.rs","startLine":1,"endLine":2,"reason":"misc"}]})";

TEST(LocalIntentsParse, AcceptsOnlyTheExpectedJsonWithAnOptionalFence) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  };
  const std::string one = R"({"suggestions":[]})";
  const std::vector<Case> cases = {
      {"bare", kAnswer, true},
      {"white space around", "\n  " + std::string(kAnswer) + "  \n", true},
      {"fence with a language tag", "```json\n" + std::string(kAnswer) + "\n```", true},
      {"fence without a tag", "```\n" + one + "\n```\n", true},
      {"no unassigned blocks", one, true},
      {"prose first", "Here it is: " + one, false},
      {"one-line fence", "```json " + one + "```", false},
      {"prose after the closing fence", "```json\n" + one + "\n```\nThese are my suggestions.", true},
      {"backquotes inside a value and no closing fence",
       "```json\n" R"({"suggestions":[],"unassignedBlocks":[{"filePath":"a```","startLine":1,"endLine":1,"reason":"r"}]})",
       true},
      {"a suggestion without reasoning",
       R"({"suggestions":[{"title":"t","description":"d","templateType":"feature","confidence":1,"blocks":[]}]})", false},
      {"a block without reason",
       R"({"suggestions":[],"unassignedBlocks":[{"filePath":"a","startLine":1,"endLine":1}]})", false},
      {"a negative line", R"({"suggestions":[],"unassignedBlocks":[{"filePath":"a","startLine":-1,"endLine":1,"reason":"r"}]})",
       false},
      {"a fractional line",
       R"({"suggestions":[],"unassignedBlocks":[{"filePath":"a","startLine":1.5,"endLine":1,"reason":"r"}]})", false},
      {"confidence as text",
       R"({"suggestions":[{"title":"t","description":"d","templateType":"feature","confidence":"high","reasoning":"r","blocks":[]}]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = LocalIntentService::parse_response(c.reply);
    EXPECT_EQ(std::holds_alternative<local_intents::ParsedResponse>(parsed), c.ok);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
      EXPECT_EQ(error->rfind("JSON parse error: ", 0), 0u);
    }
  }

  auto parsed = std::get<local_intents::ParsedResponse>(LocalIntentService::parse_response(kAnswer));
  ASSERT_EQ(parsed.suggestions.size(), 1u);
  EXPECT_EQ(parsed.suggestions[0].title, "Raise b");
  EXPECT_EQ(parsed.suggestions[0].blocks.at(0).start_line, 11u);
  EXPECT_EQ(parsed.unassigned_blocks, (std::vector<local_intents::SuggestedBlock>{{"b.rs", 1, 2, "misc"}}));
  EXPECT_TRUE(std::get<local_intents::ParsedResponse>(LocalIntentService::parse_response(one)).unassigned_blocks.empty());
}

TEST(LocalIntentsParse, SuggestionIdIsTheExistingIntentOrAFreshRandomId) {
  const std::string reply =
      R"({"suggestions":[)"
      R"({"title":"a","description":"d","templateType":"feature","confidence":2,"reasoning":"r","blocks":[],"existingIntentId":"int_7"},)"
      R"({"title":"b","description":"d","templateType":"chore","confidence":0.1,"reasoning":"r","blocks":[]},)"
      R"({"title":"c","description":"d","templateType":"feature","confidence":0.1,"reasoning":"r","blocks":[],"existingIntentId":null}]})";
  auto parsed = std::get<local_intents::ParsedResponse>(LocalIntentService::parse_response(reply));
  ASSERT_EQ(parsed.suggestions.size(), 3u);
  EXPECT_EQ(parsed.suggestions[0].id, "int_7");
  EXPECT_EQ(parsed.suggestions[0].existing_intent_id, "int_7");
  EXPECT_EQ(parsed.suggestions[1].template_type, "chore");  // passed on unchecked
  EXPECT_EQ(parsed.suggestions[1].existing_intent_id, std::nullopt);

  const std::string alphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const auto* s : {&parsed.suggestions[1], &parsed.suggestions[2]}) {
    EXPECT_EQ(s->id.size(), 10u);
    EXPECT_EQ(s->id.find_first_not_of(alphabet), std::string::npos) << s->id;
  }
  EXPECT_NE(parsed.suggestions[1].id, parsed.suggestions[2].id);

  auto written = support::record::write(parsed.suggestions[1]);
  EXPECT_FALSE(written.contains("existingIntentId"));
  EXPECT_EQ(support::record::write(parsed.suggestions[0])["existingIntentId"], "int_7");
}

// --- The front-end command, end to end --------------------------------------------------

// The working tree's changes against HEAD as the front end sends them: one record per file,
// hunks with typed, numbered lines. Built from `git diff` through the engine's git runner.
json working_tree_diff(const std::filesystem::path& root) {
  quorrel::services::git::GitService git(0);
  auto text = git.command(root.string(), {"diff", "HEAD", "--no-color", "--no-ext-diff", "-U3", "--"});
  EXPECT_TRUE(text.ok()) << text.error().message();
  json files = json::array();
  json* file = nullptr;
  json* hunk = nullptr;
  std::uint32_t old_no = 0, new_no = 0;
  std::istringstream in(text.ok() ? *text : std::string());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("diff --git ", 0) == 0) {
      files.push_back({{"path", ""}, {"additions", 0}, {"deletions", 0}, {"hunks", json::array()}});
      file = &files.back();
      hunk = nullptr;
    } else if (file != nullptr && hunk == nullptr && line.rfind("+++ b/", 0) == 0) {
      (*file)["path"] = line.substr(6);
    } else if (file != nullptr && line.rfind("@@ ", 0) == 0) {
      // "@@ -a[,b] +c[,d] @@": a count left out is 1.
      std::istringstream header(line.substr(3));
      std::string old_range, new_range;
      header >> old_range >> new_range;
      const auto range = [](const std::string& r) {
        const auto comma = r.find(',');
        const unsigned start = std::stoul(r.substr(1, comma == std::string::npos ? std::string::npos : comma - 1));
        const unsigned count = comma == std::string::npos ? 1 : std::stoul(r.substr(comma + 1));
        return std::pair<unsigned, unsigned>{start, count};
      };
      const auto [os, ol] = range(old_range);
      const auto [ns, nl] = range(new_range);
      (*file)["hunks"].push_back({{"oldStart", os}, {"oldLines", ol}, {"newStart", ns}, {"newLines", nl},
                                  {"context", line}, {"lines", json::array()}});
      hunk = &(*file)["hunks"].back();
      old_no = os;
      new_no = ns;
    } else if (hunk != nullptr && !line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ')) {
      const std::string content = line.substr(1);
      if (line[0] == '+') {
        (*hunk)["lines"].push_back({{"type", "add"}, {"content", content}, {"newLineNo", new_no++}});
        (*file)["additions"] = (*file)["additions"].get<int>() + 1;
      } else if (line[0] == '-') {
        (*hunk)["lines"].push_back({{"type", "del"}, {"content", content}, {"oldLineNo", old_no++}});
        (*file)["deletions"] = (*file)["deletions"].get<int>() + 1;
      } else {
        (*hunk)["lines"].push_back(
            {{"type", "context"}, {"content", content}, {"oldLineNo", old_no++}, {"newLineNo", new_no++}});
      }
    }
  }
  return files;
}

struct Answer {
  std::optional<json> value;
  std::optional<std::string> rejection;
};

Answer run_command(const json& args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Responder responder = kit::responder_of([promise](const json& v) { promise->set_value({v, std::nullopt}); },
                                       [promise](const std::string& e) { promise->set_value({std::nullopt, e}); });
  EXPECT_TRUE(kit::call_command("suggest_intents_local", args, {}, std::move(responder)));
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

std::string closed_url() {
  kit::FakeHttpServer gone;
  return gone.url();
}

class SuggestIntentsLocalTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    env.unset("VELK_LLM_MODEL");
    env.unset("VELK_LLM_TIMEOUT");
    env.set("VELK_OLLAMA_URL", server.url());
    server.on("GET", "/api/version", kit::Reply(200, R"({"version":"0.5.1"})"));
    server.on("GET", "/api/tags", kit::Reply(200, R"({"models":[{"name":"codellama:7b"}]})"));
  }

  void answer_with(const std::string& content) {
    server.on("POST", "/v1/chat/completions",
              kit::Reply::json(200, {{"choices", json::array({{{"message", {{"content", content}}}}})}}));
  }

  kit::ScopedEnv env;
  kit::FakeHttpServer server;
};

TEST_F(SuggestIntentsLocalTest, WorkingTreeChangesBecomeSuggestionsThroughTheLocalModel) {
  kit::GitRepo repo;
  repo.write("src/lib.rs", "fn one() {}\nfn two() {}\nfn three() {}\n");
  repo.write("README.md", "hello\n");
  repo.commit("start");
  repo.write("src/lib.rs", "fn one() {}\nfn two() { println!(\"2\"); }\nfn three() {}\nfn four() {}\n");
  repo.write("README.md", "hello\nworld\n");

  const json diff_files = working_tree_diff(repo.path());
  ASSERT_EQ(diff_files.size(), 2u);

  answer_with("```json\n"
              R"({"suggestions":[{"title":"Add four","description":"New function","templateType":"feature",)"
              R"("confidence":0.8,"reasoning":"one unit","existingIntentId":"int_1",)"
              R"("blocks":[{"filePath":"src/lib.rs","startLine":2,"endLine":4,"reason":"new code"}]}],)"
              R"("unassignedBlocks":[{"filePath":"README.md","startLine":2,"endLine":2,"reason":"docs"}]})"
              "\n```");
  const json existing = json::array(
      {{{"id", "int_1"}, {"title", "Grow lib"}, {"description", "more fns"}, {"templateType", "feature"},
        {"status", "active"}}});

  auto answer = run_command({{"diffFiles", diff_files}, {"existingIntents", existing}});
  ASSERT_TRUE(answer.value) << answer.rejection.value_or("");
  const json& result = *answer.value;
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ(result["totalBlocks"], 2);
  ASSERT_EQ(result["suggestions"].size(), 1u);
  EXPECT_EQ(result["suggestions"][0]["id"], "int_1");
  EXPECT_EQ(result["suggestions"][0]["blocks"][0],
            json({{"filePath", "src/lib.rs"}, {"startLine", 2}, {"endLine", 4}, {"reason", "new code"}}));
  EXPECT_EQ(result["unassignedBlocks"][0]["reason"], "docs");

  // The real diff reached the model, added lines marked with their new numbers.
  auto chats = server.requests_for("POST", "/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  const json body = chats[0].json();
  EXPECT_EQ(body["model"], "codellama:13b");
  EXPECT_EQ(body["stream"], false);
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_NE(prompt.find("### File: src/lib.rs\nChanges: +2 -1\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("+[L2] fn two() { println!(\"2\"); }\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- fn two() {}\n"), std::string::npos);
  EXPECT_NE(prompt.find("+[L4] fn four() {}\n"), std::string::npos);
  EXPECT_NE(prompt.find("+[L2] world\n"), std::string::npos);
  EXPECT_NE(prompt.find("- [int_1] Grow lib (feature): more fns\n"), std::string::npos);
}

TEST_F(SuggestIntentsLocalTest, NothingToGroupAnswersAtOnceWithoutAServer) {
  env.set("VELK_OLLAMA_URL", closed_url());
  kit::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("start");
  for (const json& files :
       {working_tree_diff(repo.path()),
        json::array({{{"path", "bin.png"}, {"additions", 0}, {"deletions", 0}, {"hunks", json::array()}}})}) {
    auto answer = run_command({{"diffFiles", files}, {"existingIntents", nullptr}});
    ASSERT_TRUE(answer.value) << answer.rejection.value_or("");
    EXPECT_EQ(*answer.value, json({{"success", true},
                                   {"suggestions", json::array()},
                                   {"unassignedBlocks", json::array()},
                                   {"totalBlocks", 0}}));
  }
}

TEST_F(SuggestIntentsLocalTest, FailuresAreAnsweredInsideTheResult) {
  const json files = json::array({{{"path", "a.rs"},
                                   {"additions", 1},
                                   {"deletions", 0},
                                   {"hunks", json::array({{{"oldStart", 0},
                                                           {"oldLines", 0},
                                                           {"newStart", 1},
                                                           {"newLines", 1},
                                                           {"lines", json::array({{{"type", "add"},
                                                                                   {"content", "x"},
                                                                                   {"newLineNo", 1}}})}}})}}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"server not running", [&] { env.set("VELK_OLLAMA_URL", closed_url()); },
       "Ollama is not running. Start with: ollama serve"},
      {"model not installed",
       [&] {
         env.set("VELK_OLLAMA_URL", server.url());
         server.on("GET", "/api/tags", kit::Reply(200, R"({"models":[{"name":"llama3:latest"}]})"));
       },
       "Model 'codellama:13b' not found. Run: ollama pull codellama:13b"},
      {"chat refused",
       [&] {
         server.on("GET", "/api/tags", kit::Reply(200, R"({"models":[{"name":"codellama:13b"}]})"));
         server.on("POST", "/v1/chat/completions", kit::Reply(500, "out of memory"));
       },
       "Request failed: HTTP 500 Internal Server Error: out of memory"},
      {"answer is not the JSON asked for", [&] { answer_with("Sure! Here are the intents: {}"); },
       "Failed to parse LLM response: JSON parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = run_command({{"diffFiles", files}});
    ASSERT_TRUE(answer.value) << answer.rejection.value_or("");
    const json& result = *answer.value;
    EXPECT_EQ(result.size(), 2u) << result.dump();
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"].get<std::string>().rfind(c.error, 0), 0u) << result["error"];
  }
}

TEST_F(SuggestIntentsLocalTest, UnreadableArgumentsRejectTheCall) {
  struct Case {
    const char* name;
    json args;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      {"no diff files", json::object(),
       "invalid args `diffFiles` for command `suggest_intents_local`: command suggest_intents_local missing "
       "required key diffFiles"},
      {"a file without hunks", {{"diffFiles", json::array({{{"path", "a"}, {"additions", 0}, {"deletions", 0}}})}},
       "invalid args `diffFiles` for command `suggest_intents_local`: missing field `hunks`"},
      {"an existing intent without status",
       {{"diffFiles", json::array()},
        {"existingIntents", json::array({{{"id", "i"}, {"title", "t"}, {"description", "d"}, {"templateType", "f"}}})}},
       "invalid args `existingIntents` for command `suggest_intents_local`: missing field `status`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run_command(c.args);
    EXPECT_EQ(answer.rejection, c.rejection);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
