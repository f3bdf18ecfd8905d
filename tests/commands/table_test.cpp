// Tests of the front-end command table: names, argument checks, exports and folder picking.
#include "commands/table.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/process_manager.hpp"
#include "kit/command_table.hpp"
#include "kit/eventually.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "shell/transport/fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The one answer of a call: a value or a rejection text.
struct Answer {
  // A command that answers JSON null still sets this optional, so comparing it with json(nullptr)
  // tells a null answer from a rejection, where it stays empty.
  std::optional<json> value;
  std::optional<std::string> rejection;
};

// One command call together with its pending answer. The promise is shared, so a responder that
// fires after the Call has gone still has a live promise to set. The future is declared second
// because members are initialised in order and it is taken from the promise.
struct Call {
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();

  // Each callback captures a copy of the shared pointer instead of this, so the responder may
  // outlive the Call. A promise accepts one result only: a command answering twice would make the
  // second set_value throw.
  shell::Responder responder() {
    auto p = promise;
    return kit::responder_of([p](const json& v) { p->set_value({v, std::nullopt}); },
                             [p](const std::string& e) { p->set_value({std::nullopt, e}); });
  }
  // Call this once per Call, since get() moves the answer out and leaves the future invalid.
  Answer wait() {
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }
};

class CommandTableTest : public kit::HomeTest {
 protected:
  // gtest builds a new fixture for each test, so handlers and flags set on this context do not
  // leak into the next one. Tests that open a dialog assign the ctx.dialogs functions before
  // making the call.
  commands::table::CommandContext ctx{std::make_shared<bridge::process_manager::ProcessManager>(), {}, {}};
};

// call_command returns whether the name is known, apart from what the command later answers. A
// different letter case, a trailing space, an unknown name and an empty name must each give false.
TEST_F(CommandTableTest, NamesMatchExactly) {
  for (const char* name : {"Get_extensions_ready", "get_extensions_ready ", "quorrel_unknown", ""}) {
    Call call;
    EXPECT_FALSE(kit::call_command(name, json::object(), ctx, call.responder())) << name;
  }
  Call call;
  EXPECT_TRUE(kit::call_command("get_extensions_ready", json::object(), ctx, call.responder()));
}

// The flag is still false during the first call and is stored only after that answer has arrived.
// A command that waited for readiness would therefore run into the 30 second limit.
TEST_F(CommandTableTest, ReadyFlagIsReadNotAwaited) {
  Call before;
  kit::call_command("get_extensions_ready", json::object(), ctx, before.responder());
  EXPECT_EQ(before.wait().value, json(false));
  ctx.state->extensions_ready.store(true);
  Call after;
  kit::call_command("get_extensions_ready", json::object(), ctx, after.responder());
  EXPECT_EQ(after.wait().value, json(true));
}

// Bad arguments still return true from call_command because the name is known; the fault arrives
// as a rejection naming the first bad argument. With path 5 and valid contents, for example, the
// text names `path`.
TEST_F(CommandTableTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  kit::TempDir dir;
  const auto target = dir.path() / "out.txt";
  struct Case {
    const char* name;
    json args;
    const char* expected_start;
  };
  const Case cases[] = {
      {"write_export_file", {{"path", target.string()}}, "invalid args `contents` for command `write_export_file`"},
      {"write_export_file", {{"path", 5}, {"contents", "x"}}, "invalid args `path` for command `write_export_file`"},
      {"pick_save_file", {{"extensions", "md"}}, "invalid args `extensions` for command `pick_save_file`"},
      {"get_extension_ui_bundle", json::object(), "invalid args `extensionId` for command `get_extension_ui_bundle`"},
  };
  for (const auto& c : cases) {
    Call call;
    ASSERT_TRUE(kit::call_command(c.name, c.args, ctx, call.responder()));
    auto answer = call.wait();
    ASSERT_TRUE(answer.rejection.has_value()) << c.name;
    // rfind with position 0 matches only at the start of the string, so this is a prefix test that
    // leaves the rest of the message free to vary.
    EXPECT_EQ(answer.rejection->rfind(c.expected_start, 0), 0u) << *answer.rejection;
  }
  // No case may get as far as creating the file, even the one whose path was valid and only lacked
  // its contents.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(CommandTableTest, ConcurrentExportsAreEachAnswered) {
  kit::TempDir dir;
  // This takes the place of a save dialog, as exports are refused for paths that were not chosen.
  // Both paths are remembered before either write, so the second choice must not displace the
  // first.
  commands::export_file::remember_chosen((dir.path() / "a").string());
  commands::export_file::remember_chosen((dir.path() / "b").string());
  // Both calls are started before either is awaited, so they can overlap. Each has its own
  // promise, so an answer sent to the wrong call cannot satisfy both waits.
  Call first;
  Call second;
  kit::call_command("write_export_file",
                            {{"path", (dir.path() / "a").string()}, {"contents", "A"}}, ctx,
                            first.responder());
  kit::call_command("write_export_file",
                            {{"path", (dir.path() / "b").string()}, {"contents", "B"}}, ctx,
                            second.responder());
  EXPECT_EQ(first.wait().value, json(nullptr));
  EXPECT_EQ(second.wait().value, json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "b"));
}

TEST_F(CommandTableTest, ExportWritesOnlyAPathTheSavePanelReturned) {
  kit::TempDir dir;
  const auto chosen = dir.path() / "features.md";
  const auto other = dir.path() / "other.md";
  // Runs the task at once on the calling thread, so no UI loop is needed, and returns an empty
  // status to report success.
  ctx.dialogs.run_on_main_thread = [](std::function<void()> task) -> support::Status {
    task();
    return {};
  };
  // The lambda refers to a local while ctx belongs to the fixture and lives longer, so the panel
  // may be used only while the test body runs.
  ctx.dialogs.show_save_panel = [&](const commands::dialog::SavePanel&) {
    return std::optional<std::filesystem::path>(chosen);
  };
  Call pick;
  kit::call_command("pick_save_file", {{"defaultName", "features.md"}}, ctx,
                            pick.responder());
  EXPECT_EQ(pick.wait().value, json(chosen.string()));

  // The refused file sits in the same folder as the chosen one, so permission must depend on the
  // exact path and not on its folder.
  Call refused;
  kit::call_command("write_export_file", {{"path", other.string()}, {"contents", "x"}},
                            ctx, refused.responder());
  auto answer = refused.wait();
  ASSERT_TRUE(answer.rejection.has_value());
  EXPECT_NE(answer.rejection->find("only a file chosen in the save dialog"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other));

  // The refusal before this must not use up or clear the earlier choice.
  Call written;
  kit::call_command("write_export_file", {{"path", chosen.string()}, {"contents", "ok"}},
                            ctx, written.responder());
  EXPECT_EQ(written.wait().value, json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(chosen));
}

TEST_F(CommandTableTest, PickFolderWithoutArgumentsAnswersNullWhenCancelled) {
  ctx.dialogs.run_on_main_thread = [](std::function<void()> task) -> support::Status {
    task();
    return {};
  };
  // Starts with a value so that the final nullopt proves the picker ran and was given no title.
  // Starting from nullopt would pass even if it were never called.
  std::optional<std::string> title = "unset";
  ctx.dialogs.show_folder_picker = [&](const commands::dialog::FolderPicker& p) {
    title = p.title;
    return std::optional<std::filesystem::path>();
  };
  Call call;
  kit::call_command("pick_folder", json::object(), ctx, call.responder());
  EXPECT_EQ(call.wait().value, json(nullptr));
  EXPECT_EQ(title, std::nullopt);
}

// The page sends the commands that may wait to be answered later; through the real transport
// they count among the sixteen commands that run at once, like every command answered later.
TEST_F(CommandTableTest, TasksAnsweredLaterRunAtMostSixteenAtOnce) {
  auto counts = std::make_shared<shell_test::Held>();
  shell_test::OpenAtEnd opens{counts->gate};
  ctx.dialogs.run_on_main_thread = [](std::function<void()> task) -> support::Status {
    task();
    return {};
  };
  // Every picker blocks in hold() until the gate opens, which keeps the running commands
  // countable. The shared counter is captured by value so that server threads keep it alive.
  ctx.dialogs.show_folder_picker = [counts](const commands::dialog::FolderPicker&) {
    counts->hold();
    return std::optional<std::filesystem::path>();
  };
  shell_test::LimitedShell shell({});
  commands::table::install(shell.app->commands(), ctx);
  httplib::Client client("127.0.0.1", shell.port);
  const httplib::Headers auth = {{"Authorization", "Bearer " + shell.app->token()}};
  // Only the command posts carry this extra header. They get status 202 and a ticket at once, so
  // one client can send them all in turn without waiting for a blocked picker.
  auto later = auth;
  later.emplace("X-Answer", "later");

  std::vector<std::string> tickets;
  // 24 is more than the limit of 16, so with the gate closed 8 commands have to wait for a place.
  for (int i = 0; i < 24; ++i) {
    auto res = client.Post("/ipc/pick_folder", later, "{}", "application/json");
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 202) << res->body;
    tickets.push_back(json::parse(res->body).at("ticket").get<std::string>());
  }
  // Reaching 16 shows that the places are all used; the 300 ms watch that follows shows that no
  // seventeenth command slips in late.
  ASSERT_TRUE(kit::eventually([&] { return counts->running.load() == 16; })) << counts->running.load() << " ran at once";
  EXPECT_FALSE(kit::eventually([&] { return counts->running.load() > 16; }, std::chrono::milliseconds(300)))
      << counts->running.load() << " ran at once";
  counts->gate.open();
  for (const auto& ticket : tickets) {
    // Status 202 means the answer is still pending, so the poll goes on. The checks run only on a
    // final answer, which is null because the picker returned no folder.
    ASSERT_TRUE(kit::eventually([&] {
      auto answer = client.Post(("/ipc/answer/" + ticket).c_str(), auth, "", "application/json");
      if (!answer || answer->status == 202) return false;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "null");
      return true;
    }));
  }
  // The peak covers the whole run, including the 8 commands that started after the gate opened.
  EXPECT_EQ(counts->most.load(), 16);
}

}  // namespace
