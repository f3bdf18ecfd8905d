// File panels run on the main thread for other threads, and writing chosen export files.
#include "commands/dialogs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace commands::dialog {

namespace fs = std::filesystem;
using PathResult = support::Result<std::optional<fs::path>>;

namespace {

// One answer at most. The sending side reports "closed" when it is destroyed unanswered,
// e.g. when the main thread discards the posted task.
struct AnswerChannel {
  // Guards the two fields below, which the waiting thread and the main thread share.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<PathResult> answer;
  // The condition the waiter waits for. It is set with or without an answer, so closed and no
  // answer means that the sender went away.
  bool closed = false;
};

// Held through a shared pointer by the posted task. Destroying the last holder closes the channel,
// so the waiter wakes even if the task never ran.
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender() { close(); }

  void send(PathResult result) {
    std::lock_guard lock(channel_->mutex);
    // Once the channel is closed a later answer is dropped, so the first one stands.
    if (!channel_->closed) channel_->answer.emplace(std::move(result));
    channel_->closed = true;
    channel_->cv.notify_all();
  }

 private:
  // Also runs after a normal send, where it changes nothing and leaves the answer in place.
  void close() {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    channel_->cv.notify_all();
  }
  std::shared_ptr<AnswerChannel> channel_;
};

// Bytes that are not valid UTF-8 are replaced, so for such a path the text no longer names the
// same file.
std::optional<std::string> as_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return support::utf8::lossy(path->native());
}

}  // namespace

// Posts the dialog to the main thread and blocks the calling thread, without a time limit, until
// the channel closes. Called on the main thread with a host that queues tasks, it would wait for a
// task that cannot start. An empty optional in a successful result means that no path was chosen.
PathResult run_guarded(const DialogHost& host, Dialog dialog) {
  if (!host.run_on_main_thread) {
    return support::make_error("Could not open the file dialog: {}", "no event loop");
  }
  auto channel = std::make_shared<AnswerChannel>();
  auto sender = std::make_shared<AnswerSender>(channel);
  // The task owns the dialog and a share of the sender, so neither depends on this function's
  // local variables.
  auto posted = host.run_on_main_thread([sender, dialog = std::move(dialog)]() mutable {
    try {
      sender->send(dialog());
    } catch (const std::exception& e) {
      // The exception becomes the caller's error instead of leaving the task and entering the
      // event loop.
      sender->send(support::make_error("{}", e.what()));
    }
  });
  sender.reset();  // only the posted task keeps the sending end now
  if (!posted.ok()) {
    return support::make_error("Could not open the file dialog: {}", posted.error().display());
  }
  std::unique_lock lock(channel->mutex);
  // The predicate covers an answer that arrives before the wait begins, as well as spurious
  // wakeups.
  channel->cv.wait(lock, [&] { return channel->closed; });
  if (!channel->answer) return support::make_error("The file dialog closed unexpectedly");
  return std::move(*channel->answer);
}

PathResult pick_folder_blocking(const DialogHost& host, std::optional<std::string> title,
                                std::optional<fs::path> start_folder) {
  FolderPicker picker{std::move(title), std::move(start_folder)};
  auto show = host.show_folder_picker;
  // A host without a picker gives the same result as a dialog where nothing was chosen.
  return run_guarded(host, [show, picker] {
    return show ? show(picker) : std::optional<fs::path>();
  });
}

support::Result<std::optional<std::string>> pick_folder(const DialogHost& host,
                                                        std::optional<std::string> title) {
  auto chosen = pick_folder_blocking(host, std::move(title), std::nullopt);
  if (!chosen.ok()) return chosen.error();
  return as_text(*chosen);
}

support::Result<std::optional<std::string>> pick_save_file(
    const DialogHost& host, std::optional<std::string> default_name,
    std::optional<std::string> filter_name, std::optional<std::vector<std::string>> extensions) {
  SavePanel panel;
  panel.default_name = std::move(default_name);
  // A name without extensions, or the reverse, is ignored and the panel shows no filter.
  if (filter_name && extensions) panel.filter = SaveFilter{*filter_name, *extensions};
  auto show = host.show_save_panel;
  auto chosen = run_guarded(host, [show, panel] {
    return show ? show(panel) : std::optional<fs::path>();
  });
  if (!chosen.ok()) return chosen.error();
  return as_text(*chosen);
}

}  // namespace commands::dialog

namespace commands::export_file {

namespace fs = std::filesystem;

namespace {
std::mutex chosen_mutex;
// Built on first use, so it is ready even for a call made while other static objects are being set
// up. Callers must hold chosen_mutex.
std::set<std::string>& chosen_paths() {
  static std::set<std::string> paths;
  return paths;
}
}  // namespace

void remember_chosen(const std::string& path) {
  std::lock_guard lock(chosen_mutex);
  chosen_paths().insert(path);
}

// Compares the exact text: another spelling of the same path, such as one with a doubled slash,
// does not match.
bool was_chosen(const std::string& path) {
  std::lock_guard lock(chosen_mutex);
  return chosen_paths().contains(path);
}

support::Status write_export_file(const std::string& path, const std::string& contents) {
  const fs::path target(path);
  const fs::path folder = target.parent_path();
  std::error_code ec;
  // A bare file name has no parent path and is meant for the current directory, so the check is
  // skipped.
  if (!folder.empty() && (!fs::exists(fs::status(folder, ec)) || ec)) {
    return support::make_error("Destination folder does not exist: {}", folder.string());
  }
  // Written beside the old file and renamed over it once on the disk: a crash while writing
  // leaves the user's old file whole. A link is followed, as writing through it was, and an
  // existing file keeps its mode.
  fs::path destination = target;
  // Renaming over the link itself would replace it with a plain file and leave the file it points
  // to unchanged.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) destination = resolved;
    const fs::path resolved_folder = destination.parent_path();
    // The folder checked above is the link's own; the one it leads to may be different and is
    // checked here.
    if (!fs::is_directory(fs::status(resolved_folder, ec))) {
      return support::make_error("Destination folder does not exist: {}", resolved_folder.string());
    }
  }
  mode_t mode = 0644;
  struct stat st {};
  // The mask keeps the permission bits and drops the file type: 0100600 becomes 0600. A new file
  // gets 0644.
  if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (auto written = support::fs::atomic_write(destination, contents, mode); !written.ok()) {
    return support::make_error("Failed to write {}: {}", path, written.error().message());
  }
  return {};
}

}  // namespace commands::export_file
