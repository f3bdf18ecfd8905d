// Tests of the file-backed record ring buffer: wrap, rotation, meta file, two processes.
#include "bridge/stream_buffer.hpp"

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using bridge::stream_buffer::CircularStreamBuffer;
using bridge::stream_buffer::StreamMeta;

// Binary mode keeps the zero bytes and line feeds as they are on disk. A file that cannot be
// opened gives an empty string.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening for both input and output keeps the existing content; output alone would truncate the
// file. The file must therefore exist already.
void write_bytes_at(const std::filesystem::path& p, std::size_t offset, std::string_view bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets the positions behind the buffer's back, to stage states that would be awkward to reach
// through writes. The temporary stream closes at the end of the statement, so the text is on disk
// before the next read.
void write_meta(const std::filesystem::path& data_path, const StreamMeta& m) {
  std::ofstream(data_path.string() + ".meta", std::ios::binary) << bridge::stream_buffer::meta_to_text(m);
}

// On unreadable metadata the failure is recorded and defaults are returned, so the calling test
// can go on.
StreamMeta read_meta(const std::filesystem::path& data_path) {
  auto m = bridge::stream_buffer::meta_from_text(read_bytes(data_path.string() + ".meta"));
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : StreamMeta{};
}

// A value whose record (length prefix, text, two line feeds) takes exactly n bytes.
json value_of_record_size(std::size_t n) {
  // Tries text lengths until the sum fits. For n = 100, k = 94 gives a JSON text of 96 bytes, and
  // 2 digits + 96 + 2 line feeds = 100. Some sizes cannot be met: a text of 9 bytes makes 12 and
  // one of 10 makes 14, so 13 ends in the failure below.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t len = k + 2;  // the quotes
    if (std::to_string(len).size() + len + 2 == n) return std::string(k, 'x');
  }
  ADD_FAILURE() << "no value of record size " << n;
  return nullptr;
}

// The default interval of one hour keeps rotation out of tests that are not about it.
CircularStreamBuffer open_buffer(const std::filesystem::path& p, std::uint64_t size,
                                 std::uint64_t rotation_ms = 3600000) {
  auto b = CircularStreamBuffer::create(p, size, rotation_ms);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return std::move(b).value();
}

class StreamBuffer : public ::testing::Test {
 protected:
  kit::TempDir dir;
  // Declared after dir, because its initialiser uses the folder that dir has made.
  std::filesystem::path path = dir.path() / "to-ostrel.stream";
};

TEST_F(StreamBuffer, FreshBufferIsZeroFilledAndEmpty) {
  auto buf = open_buffer(path, 1048576);
  const std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 1048576u);
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);

  const std::string meta_text = read_bytes(path.string() + ".meta");
  // The whole text must match, which fixes the key order, the two-space indent and a 13-digit
  // millisecond time.
  const std::regex layout(
      "\\{\n  \"write_pos\": 0,\n  \"read_pos\": 0,\n  \"size\": 1048576,\n  \"last_rotation\": "
      "\\d{13}\n\\}");
  EXPECT_TRUE(std::regex_match(meta_text, layout)) << meta_text;

  // An empty buffer is a success without a value, so a polling reader can tell it from an error.
  auto got = buf.read();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(StreamBuffer, RecordIsLengthPrefixedAndReadBack) {
  auto buf = open_buffer(path, 1048576);
  auto id = buf.write(json{{"a", 1}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The id is a 13-digit number, a dash and five lower-case letters or digits.
  EXPECT_TRUE(std::regex_match(*id, std::regex("\\d{13}-[a-z0-9]{5}"))) << *id;
  // The explicit length 11 keeps the final zero byte in the string. The record takes 1 digit + 1
  // line feed + 7 bytes of JSON + 1 line feed = 10, and the eleventh byte is still untouched.
  EXPECT_EQ(read_bytes(path).substr(0, 11), std::string("7\n{\"a\":1}\n\0", 11));
  EXPECT_EQ(read_meta(path).write_pos, 10u);

  auto other = buf.write(json{{"b", 2}});
  ASSERT_TRUE(other.ok());
  // Both writes may fall into the same millisecond, so the ids have to differ even then.
  EXPECT_NE(*id, *other);

  auto got = buf.read();
  ASSERT_TRUE(got.ok());
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**got, (json{{"a", 1}}));
  EXPECT_EQ(read_meta(path).read_pos, 10u);
  EXPECT_EQ(**buf.read(), (json{{"b", 2}}));
  EXPECT_FALSE(buf.read()->has_value());
}

TEST_F(StreamBuffer, RecordContinuesAtTheStartOfTheFile) {
  auto buf = open_buffer(path, 64);
  // Equal positions mean empty, here with 3 bytes left before the end of the 64. The 10-byte
  // record puts 3 bytes at 61 to 63 and 7 at 0 to 6, and both positions end at (61 + 10) mod 64 =
  // 7.
  write_meta(path, {61, 61, 64, bridge::stream_buffer::now_millis()});
  ASSERT_TRUE(buf.write(json{{"a", 1}}).ok());
  const std::string bytes = read_bytes(path);
  EXPECT_EQ(bytes.substr(61, 3), "7\n{");
  EXPECT_EQ(bytes.substr(0, 7), "\"a\":1}\n");

  auto got = buf.read();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(**got, (json{{"a", 1}}));
  const StreamMeta m = read_meta(path);
  EXPECT_EQ(m.read_pos, 7u);
  EXPECT_EQ(m.write_pos, 7u);
}

TEST_F(StreamBuffer, RecordMustBeShorterThanTheFreeSpace) {
  struct Case {
    std::size_t record;
    bool accepted;
  };
  // A record that filled the buffer would bring the write position back to the read position,
  // which reads as empty. So 100 bytes of 100 are refused and 99 are accepted.
  for (const Case c : {Case{100, false}, Case{99, true}}) {
    kit::TempDir d;
    auto buf = open_buffer(d.path() / "s.stream", 100);
    auto id = buf.write(value_of_record_size(c.record));
    EXPECT_EQ(id.ok(), c.accepted) << c.record;
    if (c.accepted) {
      EXPECT_EQ(buf.stats().available, 1u);
    } else {
      EXPECT_EQ(id.error().message(), "Stream buffer full: need 100 bytes, have 100");
      // The refused write must not have moved the position.
      EXPECT_EQ(buf.stats().write_pos, 0u);
    }
  }
}

TEST_F(StreamBuffer, FullBufferTakesTheRecordAfterAReadFreesSpace) {
  auto buf = open_buffer(path, 200);
  // Takes half of the 200 bytes, so the 150 asked for next exceed the 100 that remain.
  ASSERT_TRUE(buf.write(value_of_record_size(100)).ok());
  const std::string meta_before = read_bytes(path.string() + ".meta");

  auto refused = buf.write(value_of_record_size(150));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Stream buffer full: need 150 bytes, have 100");
  // Comparing the full metadata text shows that a refusal changes nothing, the rotation time
  // included.
  EXPECT_EQ(read_bytes(path.string() + ".meta"), meta_before);

  ASSERT_TRUE(buf.read().ok());
  // The read made the buffer empty again. This record starts at 100 and wraps, ending at (100 +
  // 150) mod 200 = 50.
  EXPECT_TRUE(buf.write(value_of_record_size(150)).ok());
  EXPECT_EQ(**buf.read(), value_of_record_size(150));
}

TEST_F(StreamBuffer, OversizedRecordRotatesAnEmptyBufferOnlyAfterTheInterval) {
  // An interval of 0 is due at once, while one of an hour cannot elapse during the test.
  struct Case {
    std::uint64_t interval_ms;
    bool rotates;
  };
  for (const Case c : {Case{0, true}, Case{3600000, false}}) {
    kit::TempDir d;
    const auto p = d.path() / "s.stream";
    auto buf = open_buffer(p, 64, c.interval_ms);
    // Writing and reading one record leaves the buffer empty with both positions at 10, so a
    // rotation shows as a return to 0.
    ASSERT_TRUE(buf.write(json{{"a", 1}}).ok());
    ASSERT_TRUE(buf.read().ok());
    const std::uint64_t rotated_before = read_meta(p).last_rotation;
    // The rotation time is in milliseconds; without the pause it could equal the old one and fail
    // the strict comparison below.
    std::this_thread::sleep_for(5ms);

    // 100 letters and 2 quotes make 102 bytes of JSON, and 3 digits + 102 + 2 line feeds = 107.
    // That exceeds the 64 bytes of the file, so the write fails even where a rotation came first.
    auto refused = buf.write(std::string(100, 'y'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("Stream buffer full: need 107 bytes, have 64", 0), 0u)
        << refused.error().message();
    const StreamMeta m = read_meta(p);
    if (c.rotates) {
      EXPECT_EQ(m.write_pos, 0u);
      EXPECT_EQ(m.read_pos, 0u);
      EXPECT_GT(m.last_rotation, rotated_before);
      // Rotation also overwrites the old data with zeros, not just the positions.
      EXPECT_EQ(read_bytes(p).find_first_not_of('\0'), std::string::npos);
    } else {
      EXPECT_EQ(m.write_pos, 10u);
      EXPECT_EQ(m.last_rotation, rotated_before);
      // Reading moves the position and does not erase, so the old record's prefix is still in the
      // file.
      EXPECT_EQ(read_bytes(p).substr(0, 2), "7\n");
    }
  }
}

TEST_F(StreamBuffer, FileOfAnotherSizeIsRecreated) {
  {
    auto buf = open_buffer(path, 100);
    // An unread record in the old file: changing the size discards it, as the checks after
    // reopening show.
    ASSERT_TRUE(buf.write(json{{"a", 1}}).ok());
  }
  auto buf = open_buffer(path, 200);
  const std::string bytes = read_bytes(path);
  EXPECT_EQ(bytes.size(), 200u);
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  const StreamMeta m = read_meta(path);
  EXPECT_EQ(m.write_pos, 0u);
  EXPECT_EQ(m.read_pos, 0u);
  EXPECT_EQ(m.size, 200u);
  EXPECT_FALSE(buf.read()->has_value());
}

TEST_F(StreamBuffer, ReopeningKeepsUnreadRecords) {
  {
    // The inner block destroys the first buffer, so the record has to come back from the files and
    // not from memory.
    auto buf = open_buffer(path, 1000);
    ASSERT_TRUE(buf.write(json{{"kept", true}}).ok());
  }
  auto buf = open_buffer(path, 1000);
  EXPECT_EQ(**buf.read(), (json{{"kept", true}}));
}

TEST_F(StreamBuffer, MetaFileFallsBackToDefaultsWhenUnusable) {
  const auto meta_path = std::filesystem::path(path.string() + ".meta");
  struct Case {
    std::string content;
    std::optional<StreamMeta> expected;  // nothing: the defaults
  };
  // With 100 passed as both numbers, a size of 101 is refused and 50 accepted. A position must
  // stay below the size, so 100 of 100 is refused. A missing key, a negative number or a size of 0
  // spoils the whole file. Camel-case keys are read as well, and unknown keys are ignored.
  const std::vector<Case> cases = {
      {"  \n\t", std::nullopt},
      {"{}", std::nullopt},
      {"[1,2,3,4]", std::nullopt},
      {R"({"write_pos":1,"read_pos":2,"size":100})", std::nullopt},
      {R"({"write_pos":-1,"read_pos":2,"size":100,"last_rotation":5})", std::nullopt},
      {R"({"write_pos":0,"read_pos":0,"size":0,"last_rotation":5})", std::nullopt},
      {R"({"write_pos":0,"read_pos":0,"size":101,"last_rotation":5})", std::nullopt},
      {R"({"write_pos":100,"read_pos":0,"size":100,"last_rotation":5})", std::nullopt},
      {R"({"writePos":3,"readPos":1,"size":100,"lastRotation":5,"extra":true})",
       StreamMeta{3, 1, 100, 5}},
      {R"({"write_pos":7,"read_pos":2,"size":50,"last_rotation":9})", StreamMeta{7, 2, 50, 9}},
  };
  for (const auto& c : cases) {
    std::ofstream(meta_path, std::ios::binary | std::ios::trunc) << c.content;
    // Taken before loading: the default rotation time is the moment of loading, so it cannot be
    // earlier than this.
    const auto before = bridge::stream_buffer::now_millis();
    const StreamMeta m = CircularStreamBuffer::load_meta(meta_path, 100, 100);
    if (c.expected) {
      EXPECT_EQ(m, *c.expected) << c.content;
    } else {
      EXPECT_EQ(m.write_pos, 0u) << c.content;
      EXPECT_EQ(m.read_pos, 0u) << c.content;
      EXPECT_EQ(m.size, 100u) << c.content;
      EXPECT_GE(m.last_rotation, before) << c.content;
    }
  }
  std::filesystem::remove(meta_path);
  // A missing file gives the defaults too, here through the call with two arguments.
  EXPECT_EQ(CircularStreamBuffer::load_meta(meta_path, 100).size, 100u);
}

TEST_F(StreamBuffer, UnusableLengthIsReportedOnceAndSkipped) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  // Each entry pairs the raw bytes with the part the error message quotes. "50" is a proper
  // number, but just 3 bytes follow its line feed. The last entry has 25 digits, of which the
  // message shows the first 21.
  const std::vector<Case> cases = {
      {"12a\n", "12a"},
      {"-3\n{}\n", "-3"},
      {"\n{}\n", ""},
      {"50\n{}\n", "50"},                       // more than the unread bytes
      {"1234567890123456789012345", "123456789012345678901"},  // no line feed in sight
  };
  for (const auto& c : cases) {
    kit::TempDir d;
    const auto p = d.path() / "s.stream";
    auto buf = open_buffer(p, 64);
    write_bytes_at(p, 0, c.bytes);
    // The write position is set to the number of bytes placed, so exactly these count as unread.
    write_meta(p, {c.bytes.size(), 0, 64, bridge::stream_buffer::now_millis()});

    auto bad = buf.read();
    ASSERT_FALSE(bad.ok()) << c.bytes;
    EXPECT_EQ(bad.error().message(), "Invalid message length: " + c.shown);
    // With an unusable length the start of the next record is unknown, so the unread bytes are
    // dropped. If the position stayed put, a polling reader would get the same error for ever.
    auto after = buf.read();
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_FALSE(after->has_value()) << c.bytes;

    // The buffer must remain usable after the skip, for writing as well as reading.
    ASSERT_TRUE(buf.write(json{{"ok", 1}}).ok());
    EXPECT_EQ(**buf.read(), (json{{"ok", 1}})) << c.bytes;
  }
}

TEST_F(StreamBuffer, IncompletePrefixLeavesEverythingAsItWas) {
  auto buf = open_buffer(path, 64);
  // Two digits without a line feed may be a prefix whose rest has yet to come, so this is neither
  // an error nor a record, unlike the 25 digits in the test above.
  write_bytes_at(path, 0, "12");
  // The odd rotation time 42 would expose metadata rebuilt with the current time, as the
  // comparison at the end covers all four fields.
  const StreamMeta m{2, 0, 64, 42};
  write_meta(path, m);
  auto got = buf.read();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(read_meta(path), m);
}

TEST_F(StreamBuffer, EmptyAndUndecodableRecordsAreConsumed) {
  auto buf = open_buffer(path, 128);
  // The four records take 2, 6, 6 and 10 bytes. The zero-length one has no closing line feed after
  // its prefix, and the next record starts right behind it.
  const std::string bytes = std::string("0\n") + "3\n\xff\xfe\xfd\n" + "3\nabc\n" + "7\n{\"a\":1}\n";
  write_bytes_at(path, 0, bytes);
  write_meta(path, {bytes.size(), 0, 128, bridge::stream_buffer::now_millis()});

  auto empty = buf.read();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  // Here the length is usable, so just the bad record is passed over and the ones behind it can
  // still be read.
  auto not_utf8 = buf.read();
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message().rfind("Invalid UTF-8 in message: ", 0), 0u);
  auto not_json = buf.read();
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().message().rfind("Failed to parse JSON: ", 0), 0u);
  EXPECT_EQ(**buf.read(), (json{{"a", 1}}));
}

// Problems with the files go to the log, and a record's text never does.
TEST_F(StreamBuffer, ProblemsAreLoggedWithoutTheRecordText) {
  kit::LogCapture log;
  // The second record lacks a comma, so it fails to parse, and its 17 bytes hold the marker "s3k"
  // that must not turn up in the log.
  const std::string bytes = std::string("0\n") + "17\n{\"a\":1 \"t\":\"s3k\"}\n" + "12a\n";
  {
    auto buf = open_buffer(path, 128);
    write_bytes_at(path, 0, bytes);
    write_meta(path, {bytes.size(), 0, 128, bridge::stream_buffer::now_millis()});
    // The three reads meet the zero length, the malformed JSON and the unusable prefix in that
    // order; the first is logged without being returned as an error.
    EXPECT_FALSE(buf.read()->has_value());
    EXPECT_FALSE(buf.read().ok());
    EXPECT_FALSE(buf.read().ok());
  }
  { auto resized = open_buffer(path, 256); }
  // The data file already has the right size, so reopening reports the blank metadata and not a
  // size mismatch.
  std::ofstream(path.string() + ".meta") << "  ";
  { auto reopened = open_buffer(path, 256); }
  std::filesystem::remove(path.string() + ".meta");
  {
    // With an interval of 0 the oversized record triggers a rotation before it is refused, which
    // yields both log lines from one call.
    auto rotating = open_buffer(path, 256, 0);
    EXPECT_FALSE(rotating.write(value_of_record_size(300)).ok());
  }
  // Counts of exactly one also catch a problem that is logged twice.
  EXPECT_EQ(log.count("Invalid message length: 0"), 1u);
  EXPECT_EQ(log.count("Failed to parse JSON (length: 17): "), 1u);
  EXPECT_EQ(log.count("Invalid message length: 12a (skipping unread stream data)"), 1u);
  EXPECT_EQ(log.count("Stream metadata file is empty, using defaults: \"" + path.string() + ".meta\""), 1u);
  EXPECT_EQ(log.count("Stream file size mismatch (128 vs 256), recreating"), 1u);
  EXPECT_EQ(log.count("[stream] Stream buffer full: need 300 bytes, have 256"), 1u);
  EXPECT_EQ(log.count("Rotating stream buffer: \"" + path.string() + "\""), 1u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3k"), std::string::npos) << line;
}

// A process that died between writing the metadata copy and renaming it left the copy behind.
TEST_F(StreamBuffer, OpeningRemovesMetadataCopiesOfDeadWritersAndLeavesNone) {
  // Forking a child that ends at once and waiting for it yields a process id whose owner is known
  // to be gone. _exit keeps the child from running the parent's test clean-up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The copy's name carries the writer's process id, by which opening can tell that its writer is
  // dead.
  const auto stale = std::filesystem::path(path.string() + ".meta.tmp-" + std::to_string(child) + "-9ab");
  std::ofstream(stale) << "{";

  auto buf = open_buffer(path, 256);
  ASSERT_TRUE(buf.write(json{{"a", 1}}).ok());
  EXPECT_EQ(**buf.read(), (json{{"a", 1}}));
  EXPECT_FALSE(std::filesystem::exists(stale));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // The directory is listed in no particular order, so the names are sorted before comparing. The
  // list also shows that the write and the read left no copies of their own.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"to-ostrel.stream", "to-ostrel.stream.meta"}));
}

TEST_F(StreamBuffer, SizeZeroIsRefused) {
  // With a size of zero no position could be below the size, so creation fails instead of making
  // an empty file.
  auto b = CircularStreamBuffer::create(path, 0, 1000);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "Invalid stream buffer size: 0");
}

TEST_F(StreamBuffer, WriterAndReaderInTwoProcessesLoseNothing) {
  // Together the records far exceed the 2048 bytes of the file, so the writer wraps repeatedly and
  // has to wait whenever the reader falls behind. The file is created before the fork, so neither
  // side has to recreate it under the other.
  constexpr int kRecords = 400;
  { auto created = open_buffer(path, 2048); }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own buffer and shares nothing but the files with the reader. It reports
    // through exit codes, 2 for opening and 3 for the time limit, since a failed expectation here
    // would not reach the parent.
    auto b = CircularStreamBuffer::create(path, 2048, 3600000);
    if (!b.ok()) ::_exit(2);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < kRecords; ++i) {
      // The padding runs from 0 to 36 letters, so record lengths vary and the wrap falls at
      // different places within a record.
      const json v = {{"i", i}, {"pad", std::string(static_cast<std::size_t>(i % 37), 'p')}};
      // A refused write is taken as a full buffer and tried again after a short sleep, until the
      // time limit.
      while (!b->write(v).ok()) {
        if (std::chrono::steady_clock::now() > give_up) ::_exit(3);
        std::this_thread::sleep_for(200us);
      }
    }
    ::_exit(0);
  }
  // The writer never outlives the test, whatever fails first.
  struct Reap {
    pid_t pid;
    // An ASSERT leaves the test early, so the destructor is what ends the child and collects it on
    // those paths.
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{child};
  auto reader = open_buffer(path, 2048);
  std::vector<int> seen;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  // The time limit turns a lost record into a failed count below instead of an endless loop.
  while (static_cast<int>(seen.size()) < kRecords && std::chrono::steady_clock::now() < limit) {
    auto got = reader.read();
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (got->has_value()) {
      seen.push_back((**got)["i"].get<int>());
    } else {
      std::this_thread::sleep_for(100us);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child has been collected, so its id may be reused; -1 stops the destructor from signalling
  // another process.
  reap.pid = -1;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
  // Value i at place i rules out loss, repetition and reordering together.
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(reader.read()->has_value());
}

}  // namespace
