// Tests of the front end's stream buffer pair: sizes, writes, reads, reset and statistics.
#include "commands/streams.hpp"

#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/stream_buffer.hpp"
#include "extension/stream_manager.hpp"
#include "kit/env.hpp"
#include "kit/temp_home.hpp"

namespace {

namespace streams = commands::streams;
namespace front = bridge::stream_buffer;
using nlohmann::json;
using bridge::process_manager::ProcessManager;
using bridge::stream_buffer::CircularStreamBuffer;

// The directory of the pair registered under the key "0", the same key that has_pair looks up.
std::filesystem::path stream_dir() { return support::paths::velk_base_dir() / "0"; }

// Creates missing parent directories, so a test can leave files behind before the pair has ever
// been made. Binary mode keeps the bytes exactly as given.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class FrontEndStreams : public kit::HomeTest {
 protected:
  kit::ScopedEnv env;

  // The registry lives for the whole process; every test starts without a pair.
  void SetUp() override {
    // Settings from the surrounding environment would change the buffer size and break the checks
    // against the default, so both are removed before a pair can be created.
    env.unset("QUV_STREAM_BUFFER_SIZE");
    env.unset("QUV_STREAM_ROTATION_MS");
    forget_pair();
  }
  void TearDown() override { forget_pair(); }
  // Drops the pair from the registry only; the files stay on disk. That lets a test act like a new
  // process that finds the files of an earlier one.
  static void forget_pair() {
    std::lock_guard lock(front::STREAM_BUFFERS.mutex);
    front::STREAM_BUFFERS.buffers.clear();
  }
  static bool has_pair() {
    std::lock_guard lock(front::STREAM_BUFFERS.mutex);
    return front::STREAM_BUFFERS.buffers.contains("0");
  }
  // Another process sharing the data directory, appending to the front end's inbox.
  static void peer_writes(const json& value) {
    // Opens the inbox through a second buffer object, as a separate process would. The size given
    // must match that of the pair, so tests that call this leave the size setting alone.
    auto peer = CircularStreamBuffer::create(stream_dir() / "to-ostrel.stream",
                                             front::DEFAULT_BUFFER_SIZE, 30000);
    // An ASSERT in a helper returns from the helper only. The test carries on and fails again at
    // its own checks.
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    ASSERT_TRUE(peer->write(value).ok());
  }
};

TEST(StreamSettings, OnlyPlainUnsignedNumbersAreTaken) {
  constexpr std::uint64_t kDefault = 1048576;
  // One leading plus sign is accepted, but spaces, a minus sign, suffixes and exponents give the
  // default. 18446744073709551615 is the largest 64-bit value and is taken; one more overflows and
  // falls back. Zero is returned as zero, so refusing it is left to the creation of the buffers.
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, kDefault},
      {"", kDefault},
      {"+", kDefault},
      {"-", kDefault},
      {"-5", kDefault},
      {" 5", kDefault},
      {"5 ", kDefault},
      {"64k", kDefault},
      {"1e3", kDefault},
      {"++5", kDefault},
      {"18446744073709551616", kDefault},
      {"99999999999999999999999", kDefault},
      {"4096", 4096},
      {"+2048", 2048},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  // The null entry stands for an unset variable and must not be streamed as a C string, hence the
  // replacement text in the failure message.
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(front::parse_setting(value, kDefault), expected) << (value ? value : "(unset)");
}

TEST_F(FrontEndStreams, PairIsCreatedOnceAndStaleFilesGo) {
  // Leaves both files of the pair itself and files of another stream. Creation has to clear the
  // old contents and positions and remove the foreign .stream and .stream.meta files, yet spare
  // notes.txt.
  write_file(stream_dir() / "to-ostrel.stream", "stale bytes");
  write_file(stream_dir() / "from-ostrel.stream.meta", "{\"write_pos\": 9}");
  write_file(stream_dir() / "old.stream", "x");
  write_file(stream_dir() / "old.stream.meta", "x");
  write_file(stream_dir() / "notes.txt", "kept");

  ASSERT_TRUE(front::get_stream_buffers().ok());
  EXPECT_FALSE(std::filesystem::exists(stream_dir() / "old.stream"));
  EXPECT_FALSE(std::filesystem::exists(stream_dir() / "old.stream.meta"));
  EXPECT_TRUE(std::filesystem::exists(stream_dir() / "notes.txt"));
  // The stale file held 11 bytes; its full size now shows that it was made anew rather than
  // reused.
  EXPECT_EQ(std::filesystem::file_size(stream_dir() / "to-ostrel.stream"), front::DEFAULT_BUFFER_SIZE);

  // A second call leaves the pair and its contents alone.
  ASSERT_TRUE(streams::stream_write_from_ostrel({{"kept", true}}).ok());
  ASSERT_TRUE(front::get_stream_buffers().ok());
  auto stats = streams::stream_get_stats();
  ASSERT_TRUE(stats.ok());
  // If the second call had created the pair again, the message written before it would be gone and
  // used would be 0.
  EXPECT_GT((*stats)["fromOstrel"]["used"].get<std::uint64_t>(), 0u);
}

TEST_F(FrontEndStreams, FreshPairReportsEmptyBuffersOfTheConfiguredSize) {
  env.set("QUV_STREAM_BUFFER_SIZE", "+4096");
  // No pair exists yet, so asking for statistics is what creates it, with the size set just above.
  auto stats = streams::stream_get_stats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  for (const char* which : {"fromOstrel", "toOstrel"}) {
    const json& s = (*stats)[which];
    EXPECT_EQ(s["size"], 4096) << which;
    EXPECT_EQ(s["available"], 4096) << which;
    EXPECT_EQ(s["used"], 0) << which;
    // Only equality is required: an empty buffer is one whose two positions coincide, wherever
    // they are.
    EXPECT_EQ(s["read_pos"], s["write_pos"]) << which;
  }
  EXPECT_EQ(std::filesystem::file_size(stream_dir() / "from-ostrel.stream"), 4096u);
  // Created here first, the data directory is still private.
  const auto perms = std::filesystem::status(support::paths::velk_base_dir()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(FrontEndStreams, UnusableSizeKeepsFailingUntilItIsMended) {
  env.set("QUV_STREAM_BUFFER_SIZE", "0");
  auto first = streams::stream_write_from_ostrel(1);
  ASSERT_FALSE(first.ok());
  // A failed creation must leave nothing in the registry; a half-made entry would be found by the
  // next command and stop it from trying again.
  EXPECT_FALSE(has_pair());
  EXPECT_FALSE(streams::stream_read_to_ostrel().ok());

  // Each command tries again, so a later good setting is picked up.
  env.set("QUV_STREAM_BUFFER_SIZE", "8192");
  EXPECT_TRUE(streams::stream_write_from_ostrel(1).ok());
  EXPECT_TRUE(has_pair());
}

TEST_F(FrontEndStreams, WritesGetDistinctIdsUntilTheBufferIsFull) {
  env.set("QUV_STREAM_BUFFER_SIZE", "2048");
  std::set<std::string> ids;
  // Five small messages fit into 2048 bytes together, so a failure here would point to the writing
  // and not to a lack of room.
  for (int i = 0; i < 5; ++i) {
    auto id = streams::stream_write_from_ostrel({{"n", i}});
    ASSERT_TRUE(id.ok()) << id.error().message();
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 5u);

  // A message of 4000 characters cannot fit into 2048 bytes even when the buffer is empty, so the
  // result does not depend on how much the loop has used. Only the start of the error is compared
  // because the byte counts follow it.
  auto full = streams::stream_write_from_ostrel(std::string(4000, 'x'));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message().rfind("Stream buffer full: need ", 0), 0u) << full.error().message();
}

TEST_F(FrontEndStreams, ReadTakesWhatAnotherProcessAppended) {
  // An empty buffer is a success with null, not an error. This first read also creates the pair,
  // which has to happen before the peer writes, since creation discards what the files hold.
  auto empty = streams::stream_read_to_ostrel();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->is_null());

  peer_writes({{"hello", "front end"}});
  auto got = streams::stream_read_to_ostrel();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (json{{"hello", "front end"}}));
  // Reading moves the position on, so a message is delivered once and the next read finds the
  // buffer empty.
  EXPECT_TRUE(streams::stream_read_to_ostrel()->is_null());
}

TEST_F(FrontEndStreams, ResetEmptiesThePair) {
  std::filesystem::create_directories(stream_dir());
  peer_writes("left over");  // the files are there before the pair
  ASSERT_TRUE(front::get_stream_buffers().ok());
  // Leaves one message in each direction, so the reset has to clear both buffers and not only the
  // one the front end reads.
  peer_writes("unread");
  ASSERT_TRUE(streams::stream_write_from_ostrel("unsent").ok());

  // Standard error is captured around the reset alone, so the text searched below comes from it.
  testing::internal::CaptureStderr();
  front::reset_quv_zero_buffers();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OST: reset quv=0 stream buffers; will be recreated on next access"),
            std::string::npos)
      << err;
  // Checked before any other command runs: the reset has put a new pair in place itself, and the
  // lines below find it empty.
  EXPECT_TRUE(has_pair());
  EXPECT_TRUE(streams::stream_read_to_ostrel()->is_null());
  EXPECT_EQ((*streams::stream_get_stats())["fromOstrel"]["used"], 0);

  // Without a pair a reset still leaves one behind, silently.
  forget_pair();
  testing::internal::CaptureStderr();
  front::reset_quv_zero_buffers();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("OST: reset"), std::string::npos);
  EXPECT_TRUE(has_pair());
}

TEST_F(FrontEndStreams, FailedRecreationAfterResetIsOnlyLogged) {
  ASSERT_TRUE(front::get_stream_buffers().ok());
  // The existing pair was made with a good size; the bad one only takes effect when the reset
  // builds its replacement.
  env.set("QUV_STREAM_BUFFER_SIZE", "0");
  testing::internal::CaptureStderr();
  front::reset_quv_zero_buffers();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OST: failed to recreate quv=0 stream buffers after reset: "), std::string::npos)
      << err;
  // The old pair is gone although no new one could be made. The reset returns no result, so the
  // log line is the only sign, and the next command tries the creation again.
  EXPECT_FALSE(has_pair());
}

// ---- Statistics of the extension host --------------------------------------------------

TEST_F(FrontEndStreams, StreamManagerStats) {
  ProcessManager pm;
  // Without a manager the statistics still have their usual keys, with a null directory and an
  // added error. The threshold is given twice, in bytes and in units of 1024: 65536 / 1024 = 64.
  EXPECT_EQ(streams::get_stream_manager_stats(pm),
            (json{{"allocated_count", 0},
                  {"error", "Stream manager not initialized"},
                  {"streams_dir", nullptr},
                  {"threshold_bytes", 65536},
                  {"threshold_kb", 64}}));

  const auto dir = support::paths::velk_base_dir() / "streams";
  // The buffer size of 4096 differs from the threshold on purpose; the statistics below still
  // report 65536, so the two are independent.
  auto manager = extension::stream_manager::ExtensionStreamManager::create(dir, 4096, 30000);
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  *pm.stream_manager.lock() = *manager;
  EXPECT_EQ(streams::get_stream_manager_stats(pm),
            (json{{"allocated_count", 0},
                  {"streams_dir", dir.string()},
                  {"threshold_bytes", 65536},
                  {"threshold_kb", 64}}));
  ASSERT_TRUE((*manager)->allocate_streams("notes").ok());
  // One allocation for an extension raises the count by one.
  EXPECT_EQ(streams::get_stream_manager_stats(pm)["allocated_count"], 1);
}

TEST_F(FrontEndStreams, RequestTrackerStats) {
  ProcessManager pm;
  EXPECT_EQ(streams::get_request_tracker_stats(pm),
            (json{{"pending_count", 0}, {"pending_ids", json::array()}}));
  pm.request_tracker.lock()->register_request("m1", "notes");
  pm.request_tracker.lock()->register_request("m2", "notes");
  // Registers the id "m1" a second time under another name. Requests are counted by id, so three
  // registrations leave two pending.
  pm.request_tracker.lock()->register_request("m1", "todo");
  const json stats = streams::get_request_tracker_stats(pm);
  EXPECT_EQ(stats["pending_count"], 2);
  const auto ids = stats["pending_ids"].get<std::vector<std::string>>();
  // Compared as a set because the order of the pending ids is not part of what is promised; the
  // count above already rules out duplicates.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"m1", "m2"}));
}

}  // namespace
