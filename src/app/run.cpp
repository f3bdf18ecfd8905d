// Process entry: logging, engine, shell window, command table, run events and exit.
#include "app/run.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/command_line.hpp"
#include "app/data_lock.hpp"
#include "app/hand_over.hpp"
#include "app/lifecycle.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "app/run_events.hpp"
#include "app/startup.hpp"
#include "bridge/process_manager.hpp"
#include "commands/dialogs.hpp"
#include "commands/table.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "support/address_space.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"
#include "version.hpp"

namespace app {

namespace {

// The threads of a running application, a few to spare: the engine's workers (one per core),
// the front end's server and its sixteen workers, the shell's task workers and the kept loops
// (44 in all on an idle 8-core machine).
const std::size_t kThreadsOfAStart = std::thread::hardware_concurrency() + 38;

// A copy that has just taken the data folder needs a moment before its socket listens.
constexpr std::chrono::milliseconds kHandOverPatience{15000};
// How often the running copy looks whether its data folder's lock file is still in place.
constexpr std::chrono::milliseconds kLockLookInterval{2000};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

commands::dialog::DialogHost dialog_host(shell::App& shell) {
  commands::dialog::DialogHost host;
  host.run_on_main_thread = [&shell](std::function<void()> task) {
    return shell.run_on_main_thread(std::move(task));
  };
  host.show_folder_picker = [&shell](const commands::dialog::FolderPicker& picker) {
    shell::FolderPickerOptions options;
    options.title = picker.title;
    if (picker.start_folder) options.start_folder = picker.start_folder->string();
    return as_path(shell.show_folder_picker(options));
  };
  host.show_save_panel = [&shell](const commands::dialog::SavePanel& panel) {
    shell::SaveFileOptions options;
    options.default_name = panel.default_name;
    if (panel.filter) {
      options.filter_name = panel.filter->name;
      options.extensions = panel.filter->extensions;
    }
    return as_path(shell.show_save_panel(options));
  };
  return host;
}

// Threads may be running: the process ends here, once the log queue is drained.
[[noreturn]] void end_velk_process(support::logging::Setup& logging, int code) {
  logging.guard.release();
  std::fflush(nullptr);
  ::_exit(code);
}

// A start that cannot go on: the reason goes where the user looks, once, and to the log file.
[[noreturn]] void refuse_velk_start(support::logging::Setup& logging, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  support::logging::to_file_only(spdlog::level::err, text);
  end_velk_process(logging, 1);
}

// The data folder is locked; everything from the engine to the end of the main loop.
[[noreturn]] void run_locked_velk_app(int argc, char** argv, support::logging::Setup& logging,
                                      const data_lock::DataFolderLock& lock) {
  auto created = app::lifecycle::create_process_manager();
  if (!created.ok()) refuse_velk_start(logging, "Failed to start the engine: " + created.error().chain());
  const std::shared_ptr<bridge::process_manager::ProcessManager> pm = *created;

  const shell::AppContext context = shell::build_context_on_thread(shell::assets::embedded());
  shell::AppConfig config;
  config.product_name = context.product_name;
  config.version = context.version;
  config.window = context.window;
  config.deep_link_schemes = context.deep_link_schemes();
  config.assets = context.assets;
  for (int i = 1; i < argc; ++i) config.args.emplace_back(argv[i]);
  // In the data folder, which this run holds the lock of.
  config.kept_file = (support::paths::velk_base_dir() / "page-kept.json").string();
  shell::App shell(std::move(config));
  shell.register_updater(context.updater());

  bridge::AppHandle handle;
  handle.emit = [&shell](const std::string& event, const nlohmann::json& payload) {
    if (auto sent = shell.emit(event, payload); !sent.ok()) {
      throw std::runtime_error(sent.error().display());
    }
  };
  const auto dialogs = dialog_host(shell);

  handle.open_url = [&shell](const std::string& url) { return shell.open_url(url); };
  handle.open_scheme_urls = [&shell](std::vector<std::string> urls) { shell.open_urls(std::move(urls)); };
  handle.keep_current_project = [&shell](const nlohmann::json& project) {
    shell.events().keep_current_project(project);
  };

  shell.manage(pm);
  shell.on_setup([handle, pm, &lock](shell::App& app) {
    startup::setup(handle, pm, app.runtime(), [&app](int code) { app.exit(code); });
    // A data folder moved or removed under a running copy would let a second copy start on
    // a new one beside it; this copy stops instead.
    data_lock::watch_in_place(app.runtime(), lock, kLockLookInterval, [&app, &lock] {
      const std::string text = fmt::format(
          "The lock file of the data folder \"{}\" was moved or removed while Velk Code was running (was the "
          "folder moved or deleted?); Velk Code stops so that no second copy shares its files. Start it again.",
          lock.data_dir().string());
      std::fprintf(stderr, "%s\n", text.c_str());
      spdlog::error("{}", text);
      app.exit(1);
    });
  });
  commands::table::install(shell.commands(), {pm, handle, dialogs});
  shell.on_run_event([handle, pm](shell::App&, const shell::RunEvent& event) {
    switch (event.kind()) {
      case shell::RunEventKind::Exit:
        run_events::on_exit(*pm);
        break;
      case shell::RunEventKind::OpenUrls:
        run_events::on_open_urls(handle, event.urls());
        break;
      default:
        break;
    }
  });

  // The socket server, forwarders and engine tasks end with the process.
  end_velk_process(logging, shell.run());
}

}  // namespace

int run(int argc, char** argv) {
  support::memory::limit_arenas();
  // Under an address-space limit (ulimit -v) the start either fits or says so and exits,
  // before any thread of it can fail to start.
  if (const auto short_of = support::address_space::fit_to_limit(kThreadsOfAStart)) {
    std::fprintf(stderr, "%s\n", short_of->c_str());
    return 1;
  }
  const auto logs = support::paths::logs_dir();
  auto logging = support::logging::init(
      {.dir = logs, .filter = env("SPDLOG_LEVEL"), .app_dir = logs.parent_path(), .version = velk::kVersion});
  // The common soft limit of 1,024 would cap the editors that can connect at once.
  spdlog::debug("Open descriptors allowed: {}", support::process::raise_descriptor_limit());

  // Nothing in the data folder is read or written before it is ours alone; the lock is held
  // until the process ends.
  const auto data_dir = support::paths::velk_base_dir();
  auto lock = data_lock::DataFolderLock::acquire(data_dir);
  if (!lock.ok()) refuse_velk_start(logging, "Failed to start: " + lock.error().chain());
  if (!lock->held()) {
    const std::string who = lock->holder() ? fmt::format("process {}", *lock->holder()) : "another process";
    // Links clicked elsewhere while the application runs are the running copy's to open.
    const auto links = command_line::parse(std::vector<std::string>(argv + 1, argv + argc)).links;
    if (!links.empty()) {
      auto handed = hand_over::hand_over_links(support::paths::ostrel_socket_path(), links, kHandOverPatience);
      if (!handed.ok()) {
        refuse_velk_start(logging, fmt::format("Velk Code is already running for the data folder \"{}\" ({}), but "
                                               "the link(s) could not be handed to it: {}",
                                               data_dir.string(), who, handed.error().chain()));
      }
      const std::string text = fmt::format("Velk Code is already running for the data folder \"{}\" ({}); "
                                           "handed {} link(s) to it.",
                                           data_dir.string(), who, *handed);
      std::printf("%s\n", text.c_str());
      spdlog::info("{}", text);
      end_velk_process(logging, 0);
    }
    refuse_velk_start(logging, fmt::format("Velk Code is already running for the data folder \"{}\" ({}); "
                                           "this copy exits without touching it.",
                                           data_dir.string(), who));
  }
  try {
    run_locked_velk_app(argc, argv, logging, *lock);
  } catch (const std::exception& e) {
    // A thread that cannot be made under a memory limit, most likely.
    refuse_velk_start(logging, fmt::format("Velk Code stopped: {}", e.what()));
  }
}

}  // namespace app
