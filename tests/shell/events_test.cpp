// Tests of the shell's event hub: what a later stream starts with, slow streams, closing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/events.hpp"

namespace {

// A page that connects after the editor chose a project (a reload) learns it first.
TEST(ShellEvents, AStreamThatConnectsLaterStartsWithTheCurrentProject) {
  shell::EventHub hub;
  bool open = false;
  EXPECT_TRUE(hub.subscribe()->next(std::chrono::milliseconds(0), open).empty());
  ASSERT_TRUE(hub.emit("quorrel:project:changed", {{"origin", "a"}}).ok());
  ASSERT_TRUE(hub.emit("quorrel:project:changed", {{"origin", "b"}}).ok());
  ASSERT_TRUE(hub.emit("tick", 1).ok());
  const auto frames = hub.subscribe()->next(std::chrono::milliseconds(0), open);
  EXPECT_EQ(frames, std::vector<std::string>{
                        "data: {\"event\":\"quorrel:project:current\",\"payload\":{\"origin\":\"b\"}}\n\n"});
}

// A project made current on another road (an extension's word to the page) is kept for a page
// that connects later, and not sent again to the pages that heard of it.
TEST(ShellEvents, AProjectKeptElsewhereIsWhatALaterStreamStartsWith) {
  shell::EventHub hub;
  auto connected = hub.subscribe();
  ASSERT_TRUE(hub.emit("quorrel:project:changed", {{"origin", "a"}}).ok());
  hub.keep_current_project({{"origin", "b"}});
  bool open = false;
  EXPECT_EQ(connected->next(std::chrono::milliseconds(0), open).size(), 1u);
  EXPECT_EQ(hub.subscribe()->next(std::chrono::milliseconds(0), open),
            std::vector<std::string>{
                "data: {\"event\":\"quorrel:project:current\",\"payload\":{\"origin\":\"b\"}}\n\n"});
}

TEST(ShellEvents, SlowStreamIsCutOffAndClosingEndsStreams) {
  shell::EventHub hub;
  auto slow = hub.subscribe();
  auto fresh = hub.subscribe();
  for (std::size_t i = 0; i < shell::EventHub::MAX_QUEUED; ++i) {
    ASSERT_TRUE(hub.emit("tick", static_cast<int>(i)).ok());
  }
  bool open = false;
  auto frames = fresh->next(std::chrono::milliseconds(0), open);
  EXPECT_TRUE(open);
  EXPECT_EQ(frames.size(), shell::EventHub::MAX_QUEUED);

  // One more than the slow stream can hold: it is ended instead of growing.
  ASSERT_TRUE(hub.emit("tick", -1).ok());
  frames = slow->next(std::chrono::milliseconds(0), open);
  EXPECT_FALSE(open);
  EXPECT_TRUE(frames.empty());
  frames = fresh->next(std::chrono::milliseconds(0), open);
  EXPECT_TRUE(open);
  EXPECT_EQ(frames, std::vector<std::string>{"data: {\"event\":\"tick\",\"payload\":-1}\n\n"});

  hub.close();
  frames = fresh->next(std::chrono::seconds(5), open);
  EXPECT_FALSE(open);
  EXPECT_FALSE(hub.emit("late", nullptr).ok());
  bool late_open = true;
  hub.subscribe()->next(std::chrono::milliseconds(0), late_open);
  EXPECT_FALSE(late_open);
}

}  // namespace
