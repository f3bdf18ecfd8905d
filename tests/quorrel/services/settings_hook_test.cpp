// Tests of the agent stop hook install: other entries kept, file mode, odd files, status.
#include "quorrel/services/settings_hook.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_home.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"

namespace {

using nlohmann::json;
namespace hook = quorrel::services::settings_hook;
namespace fs = std::filesystem;

// The Stop entry the tests expect, spelled out here rather than taken from the code under test, so
// a change to the installed command or matcher fails the comparisons below.
const json kCanonicalEntry = {
    {"matcher", ""},
    {"hooks", json::array({{{"type", "command"}, {"command", "npx -y -p @velkcode/mcp velkcode-on-stop"}}})}};

class SettingsHookTest : public kit::HomeTest {
 protected:
  fs::path settings() const { return home.path() / ".claude" / "settings.json"; }

  // The temporary stream is destroyed at the end of its statement, so the text is on disk before
  // chmod runs. Setting the mode by chmod keeps the umask out of it and also resets the mode of a
  // file that already existed.
  void write(const std::string& text, mode_t mode = 0644) {
    fs::create_directories(settings().parent_path());
    std::ofstream(settings(), std::ios::trunc) << text;
    ::chmod(settings().c_str(), mode);
  }

  // Needs the settings file to exist, since the read result is dereferenced unchecked.
  std::string text() const { return *support::fs::read_file(settings()); }

  // Drops the file type bits and keeps the permission bits, with setuid, setgid and sticky, so the
  // result compares directly with a value such as 0600.
  mode_t mode() const {
    // Zeroed first, so a failed stat yields mode 0 and the comparison fails instead of reading
    // garbage.
    struct stat st {};
    ::stat(settings().c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(SettingsHookTest, InstallAddsOurEntryAndKeepsEveryoneElses) {
  struct Case {
    const char* name;
    std::string before;  // empty: no file
    json after;
  };
  // Its command holds neither of our command names, so it has to survive in whichever entry it
  // sits.
  const json other_hook = {{"type", "command"}, {"command", "other-tool --on-stop"}};
  // In the last case the first Stop entry holds only our hook and vanishes whole, while the second
  // loses ours and keeps other_hook. In the case before it, the entry with matcher "x" had an
  // empty hook list from the start and stays. The canonical entry comes last each time.
  const Case cases[] = {
      {"no file", "", {{"hooks", {{"Stop", json::array({kCanonicalEntry})}}}}},
      {"blank file", "  \n\t", {{"hooks", {{"Stop", json::array({kCanonicalEntry})}}}}},
      {"other settings and other tools' hooks",
       json{{"model", "opus"},
            {"hooks",
             {{"PreToolUse", json::array({{{"matcher", "Edit"}, {"hooks", json::array({other_hook})}}})},
              {"Stop", json::array({{{"matcher", ""}, {"hooks", json::array({other_hook})}},
                                    {{"matcher", "x"}, {"hooks", json::array()}}})}}}}
           .dump(),
       {{"model", "opus"},
        {"hooks",
         {{"PreToolUse", json::array({{{"matcher", "Edit"}, {"hooks", json::array({other_hook})}}})},
          {"Stop", json::array({{{"matcher", ""}, {"hooks", json::array({other_hook})}},
                                {{"matcher", "x"}, {"hooks", json::array()}},
                                kCanonicalEntry})}}}}},
      {"our older hooks are replaced, a shared entry keeps the other tool's hook",
       json{{"hooks",
             {{"Stop", json::array({{{"matcher", ""},
                                     {"hooks", json::array({{{"type", "command"},
                                                             {"command", "npx velkcode-capture-thoughts"}}})}},
                                    {{"matcher", ""},
                                     {"hooks", json::array({{{"command", "old velkcode-on-stop --v1"}}, other_hook})}}})}}}}
           .dump(),
       {{"hooks",
         {{"Stop", json::array({{{"matcher", ""}, {"hooks", json::array({other_hook})}}, kCanonicalEntry})}}}}},
  };
  for (const auto& c : cases) {
    // Removes the folder too, so the "no file" case also shows that install creates it.
    fs::remove_all(settings().parent_path());
    if (!c.before.empty()) write(c.before);
    auto outcome = hook::install_at(settings());
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().chain();
    EXPECT_TRUE(outcome->installed);
    EXPECT_FALSE(outcome->already_present) << c.name;
    // Compares values, whatever the spacing; the text comparison after it pins the exact bytes.
    EXPECT_EQ(json::parse(text()), c.after) << c.name;
    // Sorted keys, two-space indent, no final line feed.
    EXPECT_EQ(text(), c.after.dump(2)) << c.name;

    auto status = hook::status_at(settings());
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->installed && status->settings_exists) << c.name;
  }
}

TEST_F(SettingsHookTest, APresentHookLeavesTheFileAsItIs) {
  // The two spaces before "z" and the final line feed would be lost if the JSON were parsed and
  // dumped again, so equal text shows that the file was not reformatted.
  const std::string before = "{\"hooks\":{\"Stop\":[" + kCanonicalEntry.dump() + "]},  \"z\":1}\n";
  write(before, 0600);
  auto outcome = hook::install_at(settings());
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->already_present);
  EXPECT_EQ(text(), before);
}

TEST_F(SettingsHookTest, TheFileKeepsItsMode) {
  // 0600 differs from the helper's default of 0644, so a mode reset to that default would show.
  write(R"({"model":"opus"})", 0600);
  ASSERT_TRUE(hook::install_at(settings()).ok());
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(hook::canonical_hook_present(json::parse(text())));
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsHookTest, UnexpectedShapesAndBrokenFilesAreLeftUntouched) {
  struct Case {
    std::string before;
    std::string error;
  };
  const std::string path = settings().string();
  // One wrong shape per level: the root, "hooks", then "hooks.Stop"; the last text is cut off and
  // does not parse.
  const Case cases[] = {
      {R"([{"hooks":{}}])", path + " does not hold a JSON object; the Stop hook was not installed"},
      {R"({"hooks":[1,2]})", "\"hooks\" in " + path + " is not an object; the Stop hook was not installed"},
      {R"({"hooks":{"Stop":{"matcher":""}}})", "\"hooks.Stop\" in " + path + " is not a list; the Stop hook was not installed"},
      {R"({"hooks": )", "parse " + path + " as JSON"},
  };
  for (const auto& c : cases) {
    write(c.before, 0640);
    auto outcome = hook::install_at(settings());
    ASSERT_FALSE(outcome.ok()) << c.before;
    EXPECT_EQ(outcome.error().message(), c.error);
    EXPECT_EQ(text(), c.before);
    EXPECT_EQ(mode(), 0640u);
  }
  // Status reads any JSON; only unparsable text is an error.
  write(R"([1])");
  // Install refuses an array at the root, but status succeeds and reports the hook as not
  // installed.
  ASSERT_TRUE(hook::status_at(settings()).ok());
  EXPECT_FALSE(hook::status_at(settings())->installed);
  write("{nope");
  EXPECT_EQ(hook::status_at(settings()).error().message(), "parse " + path + " as JSON");
}

TEST_F(SettingsHookTest, TheDomainAnswersInstallAndStatus) {
  auto created = quorrel::state::QuorrelState::create();
  ASSERT_TRUE(created.ok());
  // A reference into the object that `created` owns, so `created` has to outlive it.
  auto& state = **created;
  // Sends one request and returns its "err" value if there is one, else its "data". A refused
  // action still gives an ok reply, with the refusal inside the JSON.
  const auto ask = [&](const std::string& action) {
    json request = {{"domain", "settings-hook"}, {"action", action}, {"quv", "0"}};
    auto reply = state.handle_message(request.dump());
    EXPECT_TRUE(reply.ok());
    json parsed = json::parse(*reply);
    return parsed.contains("err") ? parsed["err"] : parsed["data"];
  };
  const std::string path = settings().string();
  // The order of the calls matters: the first install creates the file, the second finds the hook
  // there, and the last status sees both.
  EXPECT_EQ(ask("status"), (json{{"installed", false}, {"settingsExists", false}, {"settingsPath", path}}));
  EXPECT_EQ(ask("install"), (json{{"installed", true}, {"alreadyPresent", false}, {"settingsPath", path}}));
  EXPECT_EQ(ask("install"), (json{{"installed", true}, {"alreadyPresent", true}, {"settingsPath", path}}));
  EXPECT_EQ(ask("status"), (json{{"installed", true}, {"settingsExists", true}, {"settingsPath", path}}));
  EXPECT_EQ(ask("remove"), json("Unknown settings-hook action: remove"));
  // Overwrites the installed settings with an array, so the refusal from install comes back
  // through the message path as well.
  write("[]");
  EXPECT_EQ(ask("install"), json(path + " does not hold a JSON object; the Stop hook was not installed"));
}

}  // namespace
