// Tests of the shell's command registry (where commands run, answers given once) and of the
// commands that keep what the page keeps for the user (its keys, their bounds, the private file).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/temp_home.hpp"
#include "quorrel/runtime.hpp"
#include "shell/commands.hpp"
#include "shell/kept.hpp"

namespace {

using nlohmann::json;

// Compares the two kinds of command: a Task runs on another thread and answers later, an Immediate
// runs on the calling thread and answers before invoke() returns.
TEST(ShellCommands, TaskRunsOnAKeptWorkerAndImmediateOnTheCaller) {
  shell::CommandRegistry registry;
  std::promise<void> release;
  // Shared, because the handler keeps a copy of it and a plain future cannot be copied.
  auto released = release.get_future().share();
  const auto caller = std::this_thread::get_id();
  // Blocks until the test releases it, then answers true if it ran neither on the calling thread
  // nor on a thread that drives a run time.
  registry.add("slow", shell::CommandKind::Task, [released, caller](const json&) {
    released.wait();
    return shell::CommandResult(
        json(std::this_thread::get_id() != caller && !quorrel::runtime::is_driving_runtime()));
  });
  registry.add("here", shell::CommandKind::Immediate, [caller](const json&) {
    return shell::CommandResult(json(std::this_thread::get_id() == caller));
  });

  std::promise<shell::CommandResult> slow_answer;
  ASSERT_TRUE(registry.invoke("slow", json::object(),
                              shell::Responder("slow", [&](shell::CommandResult r) {
                                slow_answer.set_value(std::move(r));
                              })));
  // invoke returned while the task is still blocked: the caller was not held up.
  auto slow_future = slow_answer.get_future();
  // A wait of zero just looks, and timeout means there is no answer yet. Had invoke() run the task
  // on this thread, the test would hang before this line, as the release comes further down.
  EXPECT_EQ(slow_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // A plain variable is enough, because the answer is written on this same thread.
  std::optional<shell::CommandResult> here;
  ASSERT_TRUE(registry.invoke("here", json::object(),
                              shell::Responder("here", [&](shell::CommandResult r) { here = r; })));
  ASSERT_TRUE(here.has_value()) << "an immediate command answers before invoke returns";
  EXPECT_EQ(here->value(), json(true));

  release.set_value();
  auto slow = slow_future.get();
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow.value(), json(true)) << "a task runs on a kept worker, not on a run time";

  bool unknown_answered = false;
  // Names are matched with their letter case, so "SLOW" is not "slow", and invoke() reports an
  // unknown name by returning false.
  EXPECT_FALSE(registry.invoke("SLOW", json::object(),
                               shell::Responder("SLOW", [&](shell::CommandResult) {
                                 unknown_answered = true;
                               })));
  EXPECT_FALSE(registry.add("slow", shell::CommandKind::Immediate,
                            [](const json&) { return shell::CommandResult(json()); }))
      << "a taken name is not replaced";
}

// A command gets one answer out, whether its handler gives none or two.
TEST(ShellCommands, ResponderAnswersOnce) {
  shell::CommandRegistry registry;
  // The handler drops its responder without using it, and that alone gives the caller an error, so
  // a forgotten answer does not leave the page waiting.
  registry.add_async("forgets", shell::CommandKind::Immediate, [](const json&, shell::Responder) {});
  // The first answer counts: the sink is called once, with 1, and the second resolve is dropped
  // without an error.
  registry.add_async("twice", shell::CommandKind::Immediate, [](const json&, shell::Responder r) {
    r.resolve(1);
    r.resolve(2);
  });
  std::vector<shell::CommandResult> answers;
  const auto sink = [&](shell::CommandResult r) { answers.push_back(std::move(r)); };

  registry.invoke("forgets", json::object(), shell::Responder("forgets", sink));
  // One answer has to be there before answers[0] is read.
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0].ok());
  EXPECT_EQ(answers[0].error().message(), "Command forgets ended without an answer");

  answers.clear();
  registry.invoke("twice", json::object(), shell::Responder("twice", sink));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value(), json(1));
}

// The owner of what task commands use waits for those still running before it goes.
TEST(ShellCommands, TasksInFlightAreWaitedFor) {
  shell::CommandRegistry registry;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ended{false};
  // `ended` is set as the last thing before the result, so finding it true after the wait shows
  // that the task got through its work and had not merely been started.
  registry.add("task", shell::CommandKind::Task, [released, &ended](const json&) {
    released.wait();
    ended = true;
    return shell::CommandResult(json(1));
  });
  std::promise<shell::CommandResult> answer;
  ASSERT_TRUE(registry.invoke("task", json::object(), shell::Responder("task", [&](shell::CommandResult r) {
                                answer.set_value(std::move(r));
                              })));
  // The release comes from another thread because this one is blocked in wait_for_tasks(), which
  // would otherwise wait forever. Whether it comes before or during the wait makes no difference
  // to the result.
  std::thread releaser([&release] { release.set_value(); });
  registry.wait_for_tasks();
  EXPECT_TRUE(ended.load());
  // The thread uses `release` by reference, so it has to end before that variable goes. A
  // std::thread destroyed without a join would also terminate the program.
  releaser.join();
  EXPECT_EQ(answer.get_future().get().value(), json(1));
}

// Lets a test play several runs of the application against one file in a temporary home: run()
// gives the commands of a run, and call() invokes one of them and returns its answer.
class KeptTest : public kit::HomeTest {
 protected:
  std::string file() const { return (home.path() / "page-kept.json").string(); }

  // A run's commands, reading and writing the file.
  std::unique_ptr<shell::CommandRegistry> run() const {
    // A new registry each time, so a later run can learn what an earlier one kept from the file
    // alone.
    auto commands = std::make_unique<shell::CommandRegistry>();
    shell::kept::install(*commands, file());
    return commands;
  }

  // Runs a command on the calling thread and returns its answer. It suits commands that answer
  // before run() returns, since `got` is a local that the responder writes to by reference. An
  // unknown name and a missing answer become errors with texts of their own.
  static shell::CommandResult call(const shell::CommandRegistry& commands, const std::string& name, const json& args) {
    std::optional<shell::CommandResult> got;
    auto command = commands.find(name);
    if (!command) return shell::CommandResult(support::Error("no command " + name));
    command->run(args, shell::Responder(name, [&](shell::CommandResult r) { got.emplace(std::move(r)); }));
    return got ? std::move(*got) : shell::CommandResult(support::Error("no answer"));
  }
};

// What the page keeps comes back in the next run, from a file only the user can read.
TEST_F(KeptTest, KeepsThePagesKeysForTheNextRun) {
  {
    // The inner scope ends the first run before the file is looked at.
    auto commands = run();
    // With no file yet, the answer is an empty object and not an error.
    EXPECT_EQ(call(*commands, "page_kept_get", json::object()).value(), json::object());
    const std::pair<std::string, std::string> kept[] = {{"velk-theme", "starcity"}, {"welcomeStep", "3"}, {"velk-preferred-language", "ja"}};
    for (const auto& [key, value] : kept) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(call(*commands, "page_kept_set", json{{"key", key}, {"value", value}}).ok());
    }
    // A null value removes the key, and so does leaving the value out, as the next call does. That
    // is why the language is missing from what the next run reads.
    EXPECT_TRUE(call(*commands, "page_kept_set", json{{"key", "velk-preferred-language"}, {"value", nullptr}}).ok());
    EXPECT_TRUE(call(*commands, "page_kept_set", json{{"key", "welcomeCompleted"}}).ok()) << "removing what is not kept";
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves out the file type bits of st_mode. What remains must be reading and writing
  // for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto next = run();
  EXPECT_EQ(call(*next, "page_kept_get", json::object()).value(), (json{{"velk-theme", "starcity"}, {"welcomeStep", "3"}}));
}

// Only the page's own few keys, each one short line of text: the page's address is the only
// way in, but nothing it sends makes the file grow or hold anything else.
TEST_F(KeptTest, RefusesOtherKeysAndValuesBeyondTheBounds) {
  auto commands = run();
  // Each entry breaks one rule and keeps to the others, so a refusal can be traced to that rule.
  // The value over the bound is too long by a single byte.
  const struct {
    const char* name;
    json args;
  } refused[] = {
      {"another key", {{"key", "velk-ipc-token"}, {"value", "x"}}},
      {"no key", {{"value", "x"}}},
      {"a key that is not text", {{"key", 1}, {"value", "x"}}},
      {"a value over the bound", {{"key", "velk-theme"}, {"value", std::string(shell::kept::MAX_VALUE_BYTES + 1, 'a')}}},
      {"an empty value", {{"key", "velk-theme"}, {"value", ""}}},
      {"a value of two lines", {{"key", "velk-theme"}, {"value", "a\nb"}}},
      {"a value that is not text", {{"key", "welcomeStep"}, {"value", 3}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const auto result = call(*commands, "page_kept_set", r.args);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find("page_kept_set"), std::string::npos) << result.error().message();
  }
  // A value of exactly the bound is accepted, so the limit includes MAX_VALUE_BYTES itself.
  EXPECT_TRUE(call(*commands, "page_kept_set", json{{"key", "velk-theme"}, {"value", std::string(shell::kept::MAX_VALUE_BYTES, 'a')}}).ok());
  // The one entry is the theme just set; none of the refused calls left anything behind.
  EXPECT_EQ(call(*commands, "page_kept_get", json::object()).value().size(), 1u);
}

// A file that others could have written, or that holds what the page never keeps, gives only
// what passes the same rules.
TEST_F(KeptTest, ReadsOnlyAPrivateFileAndOnlyWhatThePageKeeps) {
  // Written directly and not through the command, which would refuse such entries. The stream is a
  // temporary that closes at the end of the statement, so the content is on disk before the mode
  // is changed and the file is read.
  std::ofstream(file()) << json{{"velk-theme", "starcity"}, {"other", "x"}, {"welcomeStep", 3},
                                {"velk.features.view", std::string(100, 'a')}}
                               .dump();
  ::chmod(file().c_str(), 0600);
  // Entries are judged one by one: the theme is kept although the others beside it are dropped,
  // such as the unknown key and the step stored as a number.
  EXPECT_EQ(call(*run(), "page_kept_get", json::object()).value(), (json{{"velk-theme", "starcity"}}));
  ::chmod(file().c_str(), 0666);
  // The content is the same as before, but now others may write to the file, so all of it is
  // ignored, the valid theme included.
  EXPECT_EQ(call(*run(), "page_kept_get", json::object()).value(), json::object());
  std::filesystem::remove(file());
  std::ofstream(file()) << "not json";
  ::chmod(file().c_str(), 0600);
  // The mode is private again, so here it is the content that counts: text that is not JSON reads
  // as nothing kept, and the command still succeeds.
  EXPECT_EQ(call(*run(), "page_kept_get", json::object()).value(), json::object());
}

}  // namespace
