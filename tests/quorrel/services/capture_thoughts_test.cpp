// Tests of agent transcript capture: lines appended once, checkpoints, turns, refusals.
#include "quorrel/services/capture_thoughts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/full_disk.hpp"
#include "kit/sync_log.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace {

using nlohmann::json;
namespace capture = quorrel::services::capture_thoughts;
namespace fs = std::filesystem;

std::string assistant(const std::string& uuid, const json& content, const char* timestamp = "2026-01-02T03:04:05.678Z") {
  json entry = {{"type", "assistant"}, {"uuid", uuid}, {"message", {{"role", "assistant"}, {"content", content}}}};
  if (timestamp != nullptr) entry["timestamp"] = timestamp;
  return entry.dump();
}

// An assistant entry whose message content is the list of blocks.
std::string assistant(const std::string& uuid, std::initializer_list<json> blocks,
                      const char* timestamp = "2026-01-02T03:04:05.678Z") {
  return assistant(uuid, json(std::vector<json>(blocks)), timestamp);
}

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

class CaptureTest : public kit::HomeTest {
 protected:
  fs::path transcript() const { return home.path() / "transcript.jsonl"; }
  fs::path dir() const { return capture::capture_dir(); }

  void append(const std::string& text) {
    std::ofstream(transcript(), std::ios::app | std::ios::binary) << text;
  }

  support::Result<capture::CaptureOutcome> run_on(const support::fs::DiskWriter& disk) {
    return capture::capture_at({"s-1", transcript().string(), "/work/app"}, dir(), disk);
  }

  std::vector<std::string> uuids() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines()) out.push_back(line["uuid"]);
    return out;
  }

  capture::CaptureOutcome run(const std::string& session = "s-1", std::optional<std::string> cwd = "/work/app") {
    auto outcome = capture::capture_at({session, transcript().string(), std::move(cwd)}, dir());
    EXPECT_TRUE(outcome.ok()) << outcome.error().chain();
    return outcome.ok() ? *outcome : capture::CaptureOutcome{};
  }

  std::vector<json> log_lines(const std::string& session = "s-1") const {
    std::vector<json> out;
    auto text = support::fs::read_file(capture::capture_log_path(dir(), session));
    if (!text.ok()) return out;
    std::string_view rest = *text;
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      json line = json::parse(rest.substr(0, nl), nullptr, false);
      if (line.is_discarded()) {
        ADD_FAILURE() << "a log line that is not JSON, " << nl << " bytes: " << rest.substr(0, std::min<std::size_t>(nl, 80));
      } else {
        out.push_back(std::move(line));
      }
      rest.remove_prefix(nl + 1);
    }
    EXPECT_TRUE(rest.empty()) << "the log ends without a line feed";
    return out;
  }

  std::vector<std::string> contents(const std::string& session = "s-1") const {
    std::vector<std::string> out;
    for (const auto& line : log_lines(session)) out.push_back(line["content"]);
    return out;
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(CaptureTest, SeveralAppendsCaptureEveryLineExactlyOnce) {
  append(assistant("u-1", {text_block("first")}) + "\n");
  auto out = run();
  EXPECT_EQ(out.appended, 1u);
  EXPECT_EQ(out.checkpoint_line, 1u);

  // A line written in two halves: the first half is not read, the whole line is read once.
  const std::string second = assistant("u-2", {text_block("second")});
  append(second.substr(0, 20));
  out = run();
  EXPECT_EQ(out.appended, 0u);
  EXPECT_EQ(out.checkpoint_line, 1u);
  append(second.substr(20) + "\n" + assistant("u-3", {text_block("third")}) + "\n");
  out = run();
  EXPECT_EQ(out.appended, 2u);
  EXPECT_EQ(out.checkpoint_line, 3u);

  // Nothing new: nothing appended, the checkpoint stays.
  out = run();
  EXPECT_EQ(out.appended, 0u);
  // The pieces read and the length of the log that holds their lines.
  EXPECT_EQ(*support::fs::read_file(capture::checkpoint_path(dir(), "s-1")),
            "3 " + std::to_string(fs::file_size(capture::capture_log_path(dir(), "s-1"))));

  append(assistant("u-4", {text_block("fourth")}) + "\n");
  run();
  EXPECT_EQ(contents(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  std::vector<unsigned> turns;
  for (const auto& line : log_lines()) turns.push_back(line["turn"]);
  EXPECT_EQ(turns, (std::vector<unsigned>{1, 2, 3, 4}));
  EXPECT_EQ(out.jsonl_path, dir() / "session-s-1.jsonl");

  // Private: 0600 files in a 0700 folder.
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(capture::capture_log_path(dir(), "s-1")), 0600u);
  EXPECT_EQ(mode_of(capture::checkpoint_path(dir(), "s-1")), 0600u);
}

// The checkpoint points past the lines it counts: after a power cut it must not point past
// lines that never reached the disk, or they are never captured again. The new log and its
// name are on the disk before the checkpoint is replaced.
TEST_F(CaptureTest, TheLogIsDurableBeforeTheCheckpointThatCountsIt) {
  const std::vector<std::string> checkpoint_written = {"file .session-s-1.checkpoint", "rename .session-s-1.checkpoint",
                                                       "folder ."};
  append(assistant("u-1", {text_block("first")}) + "\n");
  {
    kit::SyncLog syncs;
    run();
    std::vector<std::string> want = {"file session-s-1.jsonl", "folder ."};
    want.insert(want.end(), checkpoint_written.begin(), checkpoint_written.end());
    EXPECT_EQ(syncs.steps(dir()), want);
  }
  // Appending to a log already named needs no folder sync before the checkpoint.
  append(assistant("u-2", {text_block("second")}) + "\n");
  {
    kit::SyncLog syncs;
    run();
    std::vector<std::string> want = {"file session-s-1.jsonl"};
    want.insert(want.end(), checkpoint_written.begin(), checkpoint_written.end());
    EXPECT_EQ(syncs.steps(dir()), want);
  }
  EXPECT_EQ(contents(), (std::vector<std::string>{"first", "second"}));
}

// The folders a first capture makes are named on the disk before anything in them counts.
TEST_F(CaptureTest, NewFoldersAreOnTheDiskBeforeTheLogInThem) {
  append(assistant("u-1", {text_block("first")}) + "\n");
  fs::create_directories(support::paths::velk_base_dir());
  kit::SyncLog syncs;
  run();
  const std::vector<std::string> steps = syncs.steps(support::paths::velk_base_dir());
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
            (std::vector<std::string>{"folder .", "folder thoughts", "file thoughts/active/session-s-1.jsonl"}));
}

// A full disk cuts the second of three captures short: that capture fails and says why, and
// the log is as it was before it; once there is room again the next capture appends what
// the failed one did not, so every line reads and every record is there once.
TEST_F(CaptureTest, AFullDiskLeavesNoCutRecord) {
  kit::FullDisk disk;
  append(assistant("u-1", {text_block("first")}) + "\n");
  ASSERT_TRUE(run_on(disk).ok());
  const fs::path log = capture::capture_log_path(dir(), "s-1");
  const auto length = fs::file_size(log);

  const std::string long_text(6000, 'x');
  append(assistant("u-2", {text_block(long_text)}) + "\n");
  disk.set_room(4096);
  auto failed = run_on(disk);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("No space left on device"), std::string::npos) << failed.error().message();
  EXPECT_EQ(fs::file_size(log), length);
  EXPECT_EQ(*support::fs::read_file(capture::checkpoint_path(dir(), "s-1")), "1 " + std::to_string(length));

  disk.set_room(kit::FullDisk::kUnlimited);
  append(assistant("u-3", {text_block("third")}) + "\n");
  auto out = run_on(disk);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->appended, 2u);
  EXPECT_EQ(uuids(), (std::vector<std::string>{"u-1", "u-2", "u-3"}));
  EXPECT_EQ(contents(), (std::vector<std::string>{"first", long_text, "third"}));
}

// The same on a real file system that is full: a small tmpfs of its own, mounted in a mount
// namespace of a child process. Skipped where the system allows no such namespace.
TEST_F(CaptureTest, AFullFileSystemLeavesNoCutRecord) {
  const fs::path thoughts = dir().parent_path();
  fs::create_directories(thoughts);
  const std::string long_text(12000, 'x');  // more than the page freed and the log's last page hold
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const auto say = [&](const std::string& what) {
      (void)!::write(report[1], what.data(), what.size());
      ::_exit(1);
    };
    const auto put = [](const fs::path& path, const std::string& text) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
    };
    const bool root = uid == 0;
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (!root) {
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid));
      put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", thoughts.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      ::_exit(77);
    }
    const auto capture = [&] { return capture::capture_at({"s-1", transcript().string(), std::nullopt}, dir()); };
    std::ofstream(transcript(), std::ios::app) << assistant("u-1", {text_block("first")}) << "\n";
    if (!capture().ok()) say("the first capture failed");
    // Fill the file system, then free one page: the next record does not fit.
    const fs::path filler = thoughts / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::ftruncate(fd, static_cast<off_t>(fs::file_size(filler)) - 4096);
    ::close(fd);
    std::ofstream(transcript(), std::ios::app) << assistant("u-2", {text_block(long_text)}) << "\n";
    auto full = capture();
    if (full.ok()) say("the capture on a full file system succeeded");
    if (full.error().message().find("No space left on device") == std::string::npos) say(full.error().message());
    fs::remove(filler);
    std::ofstream(transcript(), std::ios::app) << assistant("u-3", {text_block("third")}) << "\n";
    auto freed = capture();
    if (!freed.ok()) say(freed.error().message());
    if (freed->appended != 2) say(fmt::format("appended {}", freed->appended));
    std::vector<std::string> seen;
    std::ifstream in(capture::capture_log_path(dir(), "s-1"));
    for (std::string line; std::getline(in, line);) {
      json record = json::parse(line, nullptr, false);
      if (record.is_discarded() || !record.contains("uuid")) say("a log line that is not a record: " + line.substr(0, 80));
      seen.push_back(record["uuid"]);
    }
    if (seen != std::vector<std::string>{"u-1", "u-2", "u-3"}) say("the records are not each there once");
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof(buf))) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with a tmpfs of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

// The lines went in but the checkpoint that counts them did not: the capture fails saying
// why and takes its lines back, so the next capture appends them once.
TEST_F(CaptureTest, ACheckpointThatCannotBeWrittenTakesItsLinesBack) {
  kit::FullDisk disk;
  append(assistant("u-1", {text_block("first")}) + "\n");
  ASSERT_TRUE(run_on(disk).ok());
  append(assistant("u-2", {text_block("second")}) + "\n");
  disk.refuse(".session-s-1.checkpoint");
  auto failed = run_on(disk);
  ASSERT_FALSE(failed.ok());
  const std::string message = failed.error().message();
  EXPECT_EQ(message.rfind("write checkpoint " + capture::checkpoint_path(dir(), "s-1").string() + ": ", 0), 0u) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(uuids(), (std::vector<std::string>{"u-1"}));

  disk.refuse("");
  auto out = run_on(disk);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->appended, 1u);
  EXPECT_EQ(uuids(), (std::vector<std::string>{"u-1", "u-2"}));
}

// A disk whose process dies at a chosen write: once `bytes` more bytes went to a file whose
// path holds `part`.
class CrashingDisk : public support::fs::DiskWriter {
 public:
  CrashingDisk(std::string part, std::size_t bytes) : part_(std::move(part)), bytes_(bytes) {}
  ssize_t write(int fd, const void* data, std::size_t size) const override {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(part_) != std::string::npos) {
      if (bytes_ < size) {
        (void)!::write(fd, data, bytes_);
        ::_exit(0);
      }
      bytes_ -= size;
    }
    return ::write(fd, data, size);
  }

 private:
  std::string part_;
  mutable std::size_t bytes_;
};

// The process ends between a capture's append and its checkpoint, or in the middle of the
// append: the next capture finds the log as the last checkpoint counted it, so every record
// is there once and every line reads.
TEST_F(CaptureTest, ACaptureCutShortByACrashLeavesEachRecordOnce) {
  struct Case {
    const char* name;
    std::string part;  // of the file whose write the process does not survive
    std::size_t bytes;
  };
  const Case cases[] = {
      {"before the checkpoint", ".session-s-1.checkpoint", 0},
      {"in the middle of the append", "session-s-1.jsonl", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::remove(transcript());
    append(assistant("u-1", {text_block("first")}) + "\n");
    run();
    append(assistant("u-2", {text_block("second")}) + "\n" + assistant("u-3", {text_block("third")}) + "\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const CrashingDisk disk(c.part, c.bytes);
      (void)capture::capture_at({"s-1", transcript().string(), "/work/app"}, dir(), disk);
      ::_exit(1);  // the crash did not come
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the capture ended without the crash";

    append(assistant("u-4", {text_block("fourth")}) + "\n");
    const auto out = run();
    EXPECT_EQ(out.appended, 3u);
    EXPECT_EQ(uuids(), (std::vector<std::string>{"u-1", "u-2", "u-3", "u-4"}));
    EXPECT_EQ(contents(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  }
}

// A checkpoint of pieces alone, as captures wrote it before it recorded the log's length, is
// still read: its pieces are skipped, the log it knew is kept whole (it says nothing of where
// to cut), and the next checkpoint records the length again.
TEST_F(CaptureTest, ACheckpointOfPiecesAloneIsReadAsBefore) {
  append(assistant("u-1", {text_block("first")}) + "\n" + assistant("u-2", {text_block("second")}) + "\n");
  run();
  const fs::path log = capture::capture_log_path(dir(), "s-1");
  const fs::path mark = capture::checkpoint_path(dir(), "s-1");
  for (const char* old : {"2", "2\n"}) {
    SCOPED_TRACE(old);
    std::ofstream(mark, std::ios::trunc) << old;
    EXPECT_EQ(run().appended, 0u);
    EXPECT_EQ(uuids(), (std::vector<std::string>{"u-1", "u-2"}));
    EXPECT_EQ(*support::fs::read_file(mark), "2 " + std::to_string(fs::file_size(log)));
  }

  std::ofstream(mark, std::ios::trunc) << "2";
  append(assistant("u-3", {text_block("third")}) + "\n");
  EXPECT_EQ(run().appended, 1u);
  EXPECT_EQ(uuids(), (std::vector<std::string>{"u-1", "u-2", "u-3"}));
  EXPECT_EQ(contents(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(*support::fs::read_file(mark), "3 " + std::to_string(fs::file_size(log)));
}

TEST_F(CaptureTest, LinesCarryTheEntryAndTheTurn) {
  append(R"({"type":"user","message":{"content":[{"type":"text","text":"user text"}]}})" "\n"
         "not json\n"
         "\n" +
         assistant("u-1", "a plain string") + "\n" +
         assistant("u-2", {text_block("  one  "), {{"type", "tool_use"}, {"id", "t"}}, text_block(" \n "),
                           text_block("two")}, "yesterday") +
         "\r\n" + assistant("u-3", {text_block("three")}, nullptr) + "\n");
  const auto out = run("s-1", std::nullopt);
  EXPECT_EQ(out.appended, 3u);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  // Keys in their fixed order.
  EXPECT_EQ(support::fs::read_file(capture::capture_log_path(dir(), "s-1"))->substr(0, 60),
            R"({"ts":"yesterday","session_id":"s-1","turn":2,"cwd":null,"uu)");
  EXPECT_EQ(lines[0], (json{{"ts", "yesterday"}, {"session_id", "s-1"}, {"turn", 2}, {"cwd", nullptr},
                            {"uuid", "u-2"}, {"intent_id", nullptr}, {"phase", nullptr}, {"content", "one"}}));
  EXPECT_EQ(lines[1]["content"], "two");
  EXPECT_EQ(lines[1]["uuid"], "u-2");
  EXPECT_EQ(lines[2]["turn"], 3);
  EXPECT_EQ(lines[2]["content"], "three");
  // Without a timestamp: the capture time, with milliseconds and "Z".
  const std::string ts = lines[2]["ts"];
  EXPECT_EQ(ts.size(), 24u) << ts;
  EXPECT_TRUE(support::time::parse_rfc3339(ts).ok()) << ts;

  // Turns below the checkpoint still count for what follows.
  append(assistant("u-4", {text_block("four")}) + "\n");
  run();
  EXPECT_EQ(log_lines().back()["turn"], 4);
  EXPECT_EQ(log_lines().back()["cwd"], "/work/app");
}

TEST_F(CaptureTest, CheckpointsThatDoNotFitAreReadAsTheyShould) {
  append(assistant("u-1", {text_block("a")}) + "\n" + assistant("u-2", {text_block("b")}) + "\n");
  struct Case {
    std::string checkpoint;
    std::size_t appended;
  };
  // A checkpoint past the end means a new transcript: read it again from the start.
  const Case cases[] = {{" 1\n", 1}, {"+2", 0}, {"12", 2}, {"-1", 2}, {"abc", 2}, {"", 2},
                        {"99999999999999999999999", 2}, {"1 abc", 2}, {"abc 1", 2}, {"1 -5", 2}};
  for (const auto& c : cases) {
    fs::create_directories(dir());
    std::ofstream(capture::checkpoint_path(dir(), "s-1"), std::ios::trunc) << c.checkpoint;
    EXPECT_EQ(run().appended, c.appended) << "checkpoint " << c.checkpoint;
  }
}

TEST_F(CaptureTest, BadRequestsAreRefusedWithoutTouchingFiles) {
  append(assistant("u-1", {text_block("a")}) + "\n");
  for (const std::string id : {"../escape", "a/b", "..", ".", "", "x y"}) {
    auto out = capture::capture_at({id, transcript().string(), std::nullopt}, dir());
    ASSERT_FALSE(out.ok()) << id;
    EXPECT_NE(out.error().message().find("invalid sessionId"), std::string::npos) << out.error().message();
  }
  EXPECT_FALSE(fs::exists(home.path() / ".velk-code" / "thoughts" / "escape"));

  const std::string missing = (home.path() / "missing.jsonl").string();
  auto out = capture::capture_at({"s-2", missing, std::nullopt}, dir());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "read transcript " + missing);
  EXPECT_FALSE(fs::exists(capture::checkpoint_path(dir(), "s-2")));
  EXPECT_FALSE(fs::exists(capture::capture_log_path(dir(), "s-2")));
}

TEST_F(CaptureTest, RefusalsSayWhy) {
  append(assistant("u-1", {text_block("a")}) + "\n");
  // A link planted where the log goes is neither followed nor confused with a bad name.
  const fs::path target = home.path() / "target.txt";
  std::ofstream(target) << "keep";
  ASSERT_TRUE(support::fs::create_private_dir(dir()).ok());
  fs::create_symlink(target, capture::capture_log_path(dir(), "s-3"));
  auto linked = capture::capture_at({"s-3", transcript().string(), std::nullopt}, dir());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(),
            "open append " + capture::capture_log_path(dir(), "s-3").string() + ": it is a symbolic link");
  EXPECT_EQ(*support::fs::read_file(target), "keep");

  // The longest id whose two file names fit, and one character more.
  const std::string longest(200, 'a');
  EXPECT_TRUE(capture::capture_at({longest, transcript().string(), std::nullopt}, dir()).ok());
  auto too_long = capture::capture_at({longest + "a", transcript().string(), std::nullopt}, dir());
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(),
            "invalid sessionId " + support::text::debug_quote(longest + "a") + ": it is longer than 200 characters");
}

TEST_F(CaptureTest, TheDomainReadsItsRequest) {
  append(assistant("u-1", {text_block("a")}) + "\n");
  auto created = quorrel::state::QuorrelState::create();
  ASSERT_TRUE(created.ok());
  const auto ask = [&](const std::string& action, const json& data) {
    json request = {{"domain", "capture-thoughts"}, {"action", action}, {"data", data}};
    json parsed = json::parse(*(*created)->handle_message(request.dump()));
    return parsed.contains("err") ? parsed["err"] : parsed["data"];
  };
  const std::string path = transcript().string();
  const std::string log = (dir() / "session-s-9.jsonl").string();
  struct Case {
    std::string action;
    json data;
    json expected;
  };
  const Case cases[] = {
      {"capture", {{"sessionId", "s-9"}, {"transcriptPath", path}, {"other", 1}},
       {{"appended", 1}, {"checkpointLine", 1}, {"jsonlPath", log}}},
      {"capture", json::array({"s-9", path}), {{"appended", 0}, {"checkpointLine", 1}, {"jsonlPath", log}}},
      {"capture", json::array({"s-9", path, "/w"}), {{"appended", 0}, {"checkpointLine", 1}, {"jsonlPath", log}}},
      {"capture", json::array({"s-9", path, "/w", 4}), "invalid length 4, expected struct CaptureInput with 3 elements"},
      {"capture", {{"transcriptPath", path}}, "missing field `sessionId`"},
      {"capture", {{"sessionId", "s-9"}, {"transcriptPath", path}, {"cwd", 5}}, "invalid type: integer `5`, expected a string"},
      {"Capture", json::object(), "Unknown capture-thoughts action: Capture"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.action, c.data), c.expected) << c.data.dump();
}

}  // namespace
