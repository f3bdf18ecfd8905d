// Tests of the folder picker and save panel commands and of writing exported files.
#include "commands/dialogs.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kit/sync_log.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using commands::dialog::DialogHost;

// A main thread of our own: runs posted tasks in order, or discards them when told to.
class FakeMainThread {
 public:
  // With discard set, a posted task is accepted but destroyed without running, which models a main
  // loop that shuts down after taking the work.
  explicit FakeMainThread(bool discard = false) : discard_(discard) {}
  ~FakeMainThread() {
    // Destroying a std::thread that is still joinable ends the program, so each one is joined
    // here. The join also keeps the tasks from outliving the fields that the host's lambdas write.
    for (auto& t : threads_) t.join();
  }
  // The lambdas capture this, so the fake must outlive every copy of the host it hands out.
  DialogHost host() {
    DialogHost host;
    host.run_on_main_thread = [this](std::function<void()> task) -> support::Status {
      if (discard_) return {};  // dropped unrun
      // The task gets a thread of its own, so the calling test can block until the answer arrives
      // without holding up the task that produces it.
      threads_.emplace_back(std::move(task));
      return {};
    };
    host.show_folder_picker = [this](const commands::dialog::FolderPicker& p) {
      folder_title = p.title;
      return folder_answer;
    };
    host.show_save_panel = [this](const commands::dialog::SavePanel& p) {
      save_panel = p;
      return save_answer;
    };
    return host;
  }

  // Both answers are set before the call under test; an empty one stands for a dialog the user
  // cancelled.
  std::optional<fs::path> folder_answer;
  std::optional<fs::path> save_answer;
  std::optional<std::string> folder_title;
  commands::dialog::SavePanel save_panel;

 private:
  bool discard_;
  std::vector<std::thread> threads_;
};

TEST(Dialogs, ChosenPathOrNullOnCancel) {
  FakeMainThread main;
  main.folder_answer = fs::path("/work/repo");
  auto chosen = commands::dialog::pick_folder(main.host(), std::nullopt);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, std::optional<std::string>("/work/repo"));
  // A title that was not given reaches the picker as absent, not as an empty string.
  EXPECT_EQ(main.folder_title, std::nullopt);

  main.save_answer = std::nullopt;
  auto cancelled = commands::dialog::pick_save_file(main.host(), "x.json", std::nullopt, std::nullopt);
  ASSERT_TRUE(cancelled.ok());
  // Cancelling is a success with no path: the outer result is ok and the optional inside it is
  // empty.
  EXPECT_EQ(*cancelled, std::nullopt);
}

TEST(Dialogs, InvalidUtf8InAChosenPathIsReplaced) {
  FakeMainThread main;
  // The literal is split because a hex escape takes in every hex digit that follows; without the
  // split, b would become part of the escape.
  main.folder_answer = fs::path("/tmp/a\xff" "b");
  auto chosen = commands::dialog::pick_folder(main.host(), "Open");
  ASSERT_TRUE(chosen.ok());
  // The bad byte 0xFF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, and its
  // neighbours stay as they were. The two stars unwrap the result and then the optional.
  EXPECT_EQ(**chosen, "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(main.folder_title, std::optional<std::string>("Open"));
}

TEST(Dialogs, SaveFilterOnlyWithNameAndExtensions) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> extensions;
    bool filter;
  };
  const Case cases[] = {
      {"Markdown", std::vector<std::string>{"md"}, true},
      {"Markdown", std::nullopt, false},
      {std::nullopt, std::vector<std::string>{"md"}, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the panel recorded by the previous one from satisfying the
    // checks.
    FakeMainThread main;
    main.save_answer = fs::path("/tmp/out.md");
    auto chosen = commands::dialog::pick_save_file(main.host(), "catalog.md", c.name, c.extensions);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(main.save_panel.default_name, std::optional<std::string>("catalog.md"));
    // This has to be an ASSERT, since the lines below dereference the filter.
    ASSERT_EQ(main.save_panel.filter.has_value(), c.filter);
    if (c.filter) {
      EXPECT_EQ(main.save_panel.filter->name, *c.name);
      EXPECT_EQ(main.save_panel.filter->extensions, *c.extensions);
    }
  }
}

TEST(Dialogs, MainThreadFailuresBecomeErrors) {
  FakeMainThread discarding(true);
  auto dropped = commands::dialog::pick_folder(discarding.host(), std::nullopt);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().display(), "The file dialog closed unexpectedly");

  // Only the posting hook is set: when the post is refused, no picker should be reached.
  DialogHost gone;
  gone.run_on_main_thread = [](std::function<void()>) -> support::Status {
    return support::make_error("event loop closed");
  };
  auto refused = commands::dialog::pick_folder(gone, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Could not open the file dialog: event loop closed");
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened also gives an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExportFile, WritesReplacesAndRefusesMissingFolders) {
  kit::TempDir dir;
  const auto file = dir.path() / "catalog.json";
  ASSERT_TRUE(commands::export_file::write_export_file(file.string(), "first, longer text").ok());
  // The second text is shorter than the first, 6 bytes against 18, so any leftover tail of the old
  // content would show.
  ASSERT_TRUE(commands::export_file::write_export_file(file.string(), "second").ok());
  EXPECT_EQ(read_whole(file), "second");
  ASSERT_TRUE(commands::export_file::write_export_file(file.string(), "").ok());
  EXPECT_EQ(read_whole(file), "");

  const auto missing = dir.path() / "nope" / "x.json";
  auto refused = commands::export_file::write_export_file(missing.string(), "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "Destination folder does not exist: " + (dir.path() / "nope").string());
  // The refusal must not create the missing folder as a side effect.
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));

  // The folder part is a file: it exists, so the write itself fails.
  const auto under_file = file / "x.json";
  auto failed = commands::export_file::write_export_file(under_file.string(), "x");
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after the
  // colon unchecked.
  EXPECT_EQ(failed.error().display().rfind("Failed to write " + under_file.string() + ": ", 0), 0u);
}

// The user's old file is replaced only once the new one is on the disk: a crash while writing
// leaves the old file whole, and success is reported after the sync. A file reached through a
// link is still written where the link points, and an existing file keeps its mode.
TEST(ExportFile, ReplacesTheOldFileOnlyOnceTheNewOneIsOnTheDisk) {
  kit::TempDir dir;
  const auto file = dir.path() / "catalog.json";
  ASSERT_TRUE(commands::export_file::write_export_file(file.string(), "old").ok());
  // The mode is set by hand after the file is created, so the check further down can tell whether
  // replacing the file kept it.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // The hard link shares the old file's data. Writing in place would change both names, while a
  // rename gives only catalog.json new data.
  fs::create_hard_link(file, dir.path() / "old-copy");

  {
    // The log lives for this single write, so the setup before it and the symlink write after it
    // stay out of the steps.
    kit::SyncLog syncs;
    ASSERT_TRUE(commands::export_file::write_export_file(file.string(), "new").ok());
    // The order is what matters: the data is synced before the rename makes it visible, and the
    // folder is synced last so that the rename itself survives a crash.
    EXPECT_EQ(syncs.steps(dir.path()),
              (std::vector<std::string>{"file catalog.json", "rename catalog.json", "folder ."}));
  }
  EXPECT_EQ(read_whole(file), "new");
  EXPECT_EQ(read_whole(dir.path() / "old-copy"), "old");  // never truncated in place
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type bits that stat also puts in st_mode and keeps the
  // permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const auto link = dir.path() / "link.json";
  fs::create_symlink(file, link);
  ASSERT_TRUE(commands::export_file::write_export_file(link.string(), "through the link").ok());
  // A rename onto the link's own name would have turned it into a plain file and left catalog.json
  // with the old text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_whole(file), "through the link");
}

}  // namespace
