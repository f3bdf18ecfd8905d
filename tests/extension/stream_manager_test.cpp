// Tests of extension stream buffer pairs: private allocation, release, ids and folder errors.
#include "extension/stream_manager.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_dir.hpp"

namespace {

using extension::stream_manager::ExtensionStreamManager;
using nlohmann::json;

class StreamManager : public ::testing::Test {
 protected:
  kit::TempDir dir;
  // Neither data nor streams exists yet, so create() has to make the parent folder too. This
  // member must follow dir, whose path it uses.
  std::filesystem::path streams = dir.path() / "data" / "streams";

  // Records a failure and returns null if creation fails; gtest's ASSERT macros cannot be used
  // here because they return without a value. The size applies to each stream file.
  std::shared_ptr<ExtensionStreamManager> make(std::uint64_t size = 4096) {
    auto m = ExtensionStreamManager::create(streams, size, 30000);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }
};

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 also shows that none of those is set.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StreamManager, AllocationCreatesAPrivatePairOnce) {
  auto m = make();
  EXPECT_EQ(mode_of(streams), 0700u);
  ASSERT_TRUE(m->allocate_streams("alpha").ok());
  for (const char* name : {"request.stream", "response.stream"}) {
    EXPECT_EQ(std::filesystem::file_size(streams / "alpha" / name), 4096u);
    EXPECT_TRUE(std::filesystem::exists(streams / "alpha" / (std::string(name) + ".meta")));
  }
  EXPECT_EQ(mode_of(streams / "alpha"), 0700u);
  auto pair = m->get_streams("alpha");
  ASSERT_TRUE(pair);
  // Allocating an id again succeeds but must keep the same objects, which comparing the pointers
  // proves; a new pair would cut off anyone holding the old one.
  ASSERT_TRUE(m->allocate_streams("alpha").ok());
  EXPECT_EQ(m->get_streams("alpha")->request, pair->request);  // unchanged
  EXPECT_EQ(m->allocated_count(), 1u);
}

TEST_F(StreamManager, ReleasedPairKeepsItsFilesAndUnreadRecords) {
  auto m = make();
  EXPECT_FALSE(m->get_streams("alpha"));
  ASSERT_TRUE(m->allocate_streams("alpha").ok());
  {
    // The inner block drops the lock and this reference to the pair before the release below, so
    // the test itself does not keep the old buffers alive.
    auto pair = m->get_streams("alpha");
    std::lock_guard lock(pair->request->mutex);
    ASSERT_TRUE(pair->request->buffer.write(json{{"big", true}}).ok());
  }
  ASSERT_TRUE(m->deallocate_streams("alpha").ok());
  EXPECT_FALSE(m->get_streams("alpha"));
  EXPECT_EQ(m->allocated_count(), 0u);
  EXPECT_TRUE(std::filesystem::exists(streams / "alpha" / "request.stream"));

  // Allocating again must reopen the files left on disk without resetting them, so the record
  // written before the release can still be read.
  ASSERT_TRUE(m->allocate_streams("alpha").ok());
  auto pair = m->get_streams("alpha");
  std::lock_guard lock(pair->request->mutex);
  EXPECT_EQ(**pair->request->buffer.read(), (json{{"big", true}}));
}

// The id becomes a folder name under streams. "../escape" would land beside that folder, in
// data/escape, and an empty id would mean the streams folder itself. A refused id must not be
// counted as allocated.
TEST_F(StreamManager, IdsThatAreNoSafeFolderNameAreRefused) {
  auto m = make();
  for (const char* id : {"../escape", "..", ".", "a/b", ""}) {
    auto st = m->allocate_streams(id);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error().message().rfind("Failed to create extension stream directory: ", 0), 0u);
  }
  EXPECT_EQ(m->allocated_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(streams.parent_path() / "escape"));
}

TEST_F(StreamManager, FolderProblemsAreReported) {
  // A file where an extension's folder belongs.
  auto m = make();
  // A plain file now holds the name the extension's folder needs, so allocation must report an
  // error.
  std::ofstream(streams / "beta") << "x";
  auto st = m->allocate_streams("beta");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("Failed to create extension stream directory: ", 0), 0u)
      << st.error().message();

  // A streams folder that cannot be made at all.
  std::ofstream(dir.path() / "blocker") << "x";
  // The parent is a plain file, so no folder can be made below it. This fails in create() already,
  // with a different message prefix from a failed allocation.
  auto blocked = ExtensionStreamManager::create(dir.path() / "blocker" / "streams", 4096, 30000);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message().rfind("Failed to create streams directory: ", 0), 0u);
}

}  // namespace
