// Application shell: commands, front-end events, managed state, run events and window.
#pragma once

// The application shell on Linux: the command registry, events to the front end, managed
// state, run events, the loopback transport, the window and the plug-ins.
//
// Threads: run() is called on the main thread and runs the event loop there; the set-up step,
// the run-event handler and everything posted with run_on_main_thread run on it. Commands are
// delivered on the transport's threads; task commands run on the kept workers.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/commands.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"
#include "support/error.hpp"

namespace quorrel::runtime {
class Runtime;
}

namespace shell {

class App;

namespace native {
class Toolkit;
}

enum class RunEventKind {
  Ready,          // the loop runs and the set-up step has been called; always first
  OpenUrls,       // addresses of our schemes were handed to the application
  ExitRequested,  // the last window closed or request_exit() was called; may be prevented
  Exit,           // the loop has ended; always last
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::vector<std::string> urls, std::optional<int> exit_code,
           bool* prevent);

  RunEventKind kind() const { return kind_; }
  const std::vector<std::string>& urls() const { return urls_; }
  // ExitRequested: the code asked for (none when the last window closed). Exit: the code.
  std::optional<int> exit_code() const { return exit_code_; }
  // Keeps the application running; only meaningful for ExitRequested.
  void prevent_exit() const;

 private:
  RunEventKind kind_;
  std::vector<std::string> urls_;
  std::optional<int> exit_code_;
  bool* prevent_;
};

using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// Options of the native folder picker; unset values leave the picker's own defaults.
struct FolderPickerOptions {
  std::optional<std::string> title;
  std::optional<std::string> start_folder;
};

// Options of the native save panel. The filter is used only when both its name and its
// extensions are given.
struct SaveFileOptions {
  std::optional<std::string> default_name;
  std::optional<std::string> filter_name;
  std::optional<std::vector<std::string>> extensions;
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  // True when no window is shown: asked for, no display, or the window module or its toolkit
  // would not start.
  bool headless() const { return headless_.load(); }

  CommandRegistry& commands() { return commands_; }
  EventHub& events() { return events_; }
  // The shell's run time: the set-up step's asynchronous work and spawn_blocking().
  quorrel::runtime::Runtime& runtime() { return *runtime_; }

  // Managed state: one shared object per type. False when the type is already managed (the
  // first one stays).
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  // The managed object of type T, or nullptr.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Sends a named event to every connected page.
  support::Status emit(const std::string& event, const nlohmann::json& payload);

  // Called once on the main thread when the loop is ready, before any run event.
  void on_setup(std::function<void(App&)> setup);
  void on_run_event(RunEventHandler handler);

  // Starts the transport (run() does it when it was not done). Idempotent.
  support::Status start();
  // Runs the event loop on the calling thread until the application exits; returns the exit
  // code. With a restart asked for, runs the program again in place instead of returning.
  int run();

  // "http://<host name>:<port>"; empty before start().
  std::string address() const;
  // The page's start address: the address with the launch token in the fragment, so that it
  // never travels in a request line. Empty before start().
  std::string start_url() const;
  const std::string& token() const { return token_; }
  // The name the front end answers at: this run's own, kept across a restart.
  const std::string& host_name() const { return host_name_; }

  // Queues `task` for the main thread (run at once by the loop when it runs). Fails once the
  // loop has ended; a task still queued then is destroyed without running.
  support::Status run_on_main_thread(std::function<void()> task);
  bool is_main_thread() const;

  // Asks to exit: ExitRequested is raised on the main thread and, unless prevented, the loop
  // ends with `code` (0 when none).
  void request_exit(std::optional<int> code = std::nullopt);
  // Ends the loop with `code`; cannot be prevented. Safe from any thread, also before run().
  void exit(int code);
  void quit() { exit(0); }
  // Ends the loop like exit(0) and then runs the program again with the same arguments.
  void restart();
  // Raises OpenUrls on the main thread.
  void open_urls(std::vector<std::string> urls);

  // Runs `work` on a thread of the shell's run time that may block for long (it has the run
  // time as its current one without driving it). Joined when the application ends.
  void spawn_blocking(std::string name, std::function<void()> work);

  // Plug-ins.
  // Native folder picker and save panel; main thread only. The chosen path (bytes that are
  // not UTF-8 replaced), or none when cancelled; headless they answer none at once.
  std::optional<std::string> show_folder_picker(const FolderPickerOptions& options);
  std::optional<std::string> show_save_panel(const SaveFileOptions& options);
  // A desktop notification; headless it is logged. Any thread.
  void notify(const std::string& title, const std::string& body);
  // Opens an http, https or mailto address with the desktop's default program (xdg-open);
  // every other address is refused.
  support::Status open_url(const std::string& url);
  // Records the updater's settings; nothing is downloaded.
  void register_updater(UpdaterSettings settings);
  std::optional<UpdaterSettings> updater() const;

 private:
  struct Loop;
  void dispatch(const RunEvent& event);
  void register_plugin_commands();
  void handle_exit_request(std::optional<int> code);
  void on_window_closed();
  bool may_show_panel(const char* what) const;

  AppConfig config_;
  std::atomic<bool> headless_{true};
  // Set on the main thread before the loop runs when a window opens; null headless.
  native::Toolkit* toolkit_ = nullptr;
  std::string token_;
  std::string host_name_;
  CommandRegistry commands_;
  EventHub events_;
  std::unique_ptr<quorrel::runtime::Runtime> runtime_;
  std::unique_ptr<Loop> loop_;

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  mutable std::mutex mutex_;
  std::function<void(App&)> setup_;
  RunEventHandler run_handler_;
  std::optional<UpdaterSettings> updater_;

  struct Transport;
  std::unique_ptr<Transport> transport_;
};

// Checks an address for open_url: fails unless its scheme is http, https or mailto.
support::Status check_openable_url(std::string_view url);

}  // namespace shell
