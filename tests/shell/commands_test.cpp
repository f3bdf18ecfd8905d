// Tests of the shell's command registry: where commands run, and answers given once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/runtime.hpp"
#include "shell/commands.hpp"

namespace {

using nlohmann::json;

TEST(ShellCommands, TaskRunsOnAKeptWorkerAndImmediateOnTheCaller) {
  shell::CommandRegistry registry;
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto caller = std::this_thread::get_id();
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
  EXPECT_EQ(slow_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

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
  EXPECT_FALSE(registry.invoke("SLOW", json::object(),
                               shell::Responder("SLOW", [&](shell::CommandResult) {
                                 unknown_answered = true;
                               })));
  EXPECT_FALSE(registry.add("slow", shell::CommandKind::Immediate,
                            [](const json&) { return shell::CommandResult(json()); }))
      << "a taken name is not replaced";
}

TEST(ShellCommands, ResponderAnswersOnce) {
  shell::CommandRegistry registry;
  registry.add_async("forgets", shell::CommandKind::Immediate, [](const json&, shell::Responder) {});
  registry.add_async("twice", shell::CommandKind::Immediate, [](const json&, shell::Responder r) {
    r.resolve(1);
    r.resolve(2);
  });
  std::vector<shell::CommandResult> answers;
  const auto sink = [&](shell::CommandResult r) { answers.push_back(std::move(r)); };

  registry.invoke("forgets", json::object(), shell::Responder("forgets", sink));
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
  registry.add("task", shell::CommandKind::Task, [released, &ended](const json&) {
    released.wait();
    ended = true;
    return shell::CommandResult(json(1));
  });
  std::promise<shell::CommandResult> answer;
  ASSERT_TRUE(registry.invoke("task", json::object(), shell::Responder("task", [&](shell::CommandResult r) {
                                answer.set_value(std::move(r));
                              })));
  std::thread releaser([&release] { release.set_value(); });
  registry.wait_for_tasks();
  EXPECT_TRUE(ended.load());
  releaser.join();
  EXPECT_EQ(answer.get_future().get().value(), json(1));
}

}  // namespace
