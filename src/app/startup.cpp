// Background start-up of the extension bridge: socket server, forwarders, engine tasks.
#include "app/startup.hpp"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/lifecycle.hpp"
#include "support/paths.hpp"
#include "bridge/forwarders.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/setup.hpp"
#include "commands/extension_commands.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/usage.hpp"
#include "quorrel/state.hpp"
#include "support/console.hpp"
#include "support/workers.hpp"
#include "tovik/ipc_server.hpp"

namespace app::startup {

namespace forwarders = bridge::forwarders;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Brings the bridge up in one pass on the runtime and ends the application if that pass fails.
// setup posts a job that calls start_extensions_inner, which makes the router and stream manager
// first, then the socket server and its event listeners, and binds the socket only once these are
// in place. The accept loop then goes to a kept thread and a delayed broadcast to a timer, each
// holding its own copy of the pointers it uses. Errors, returned or thrown, come back to the
// posted job, which reports them.
void line(const std::string& text) { spdlog::info("{}", text); }

void remove_defunct_extensions_dir() {
  const auto dir = support::paths::velk_base_dir() / "extensions";
  std::error_code ec;
  // Looks at the link itself and not at its target, so a dangling symbolic link still counts as
  // present and is removed. A path whose status cannot be read counts as absent.
  if (!fs::exists(fs::symlink_status(dir, ec))) return;  // nothing there
  fs::remove_all(dir, ec);
  if (ec) {
    spdlog::warn("Failed to remove now-defunct extensions directory \"{}\": {}", dir.string(), ec.message());
  } else {
    line(fmt::format("Removed now-defunct extensions directory: \"{}\"", dir.string()));
  }
}

}  // namespace

// A step wrapped in VELK_TRY ends the start with that step's error. What earlier steps set up is
// not undone on the way out.
support::Result<std::string> start_extensions_inner(bridge::AppHandle app,
                                                    std::shared_ptr<bridge::process_manager::ProcessManager> pm,
                                                    quorrel::runtime::Runtime& runtime) {
  line("Quorrel is now in-process - sidecar startup skipped");
  // libgit2 reads the whole CA bundle when it starts (about 10 ms); done now, on a kept thread,
  // the first opened project does not wait for it.
  try {
    // The job is not waited for. A thread that cannot be made throws here, which costs only the
    // early start of libgit2, not the bridge.
    support::workers::run([] { quorrel::services::git::git2_repository::ensure_libgit2_initialized(); });
  } catch (const std::system_error& e) {
    spdlog::warn("libgit2 left to start on first use: {}", e.what());
  }
  (void)bridge::setup::init_router(*pm);
  VELK_TRY(bridge::setup::init_stream_manager(*pm));
  line("Extension auto-discovery from disk is disabled. External extensions must connect via "
       "socket and self-register.");
  remove_defunct_extensions_dir();
  app::lifecycle::start_request_timeout_cleanup(pm);
  line("Request timeout cleanup thread started (30s timeout, 5s interval)");

  auto server = bridge::setup::init_tovik_ipc_server(
      app, pm,
      {commands::extensions::create_registration_callback(app, pm),
       commands::extensions::create_unregistration_callback(app, pm)});
  if (!server.ok()) return server.error();

  // The listeners are in place before listen() below, so no client can connect while one of them
  // is still missing.
  VELK_TRY(forwarders::start_intent_progress_listener(app, pm));
  VELK_TRY(forwarders::start_inference_progress_listener(app, pm));
  VELK_TRY(forwarders::start_claude_code_stream_listener(app, pm));
  VELK_TRY(forwarders::start_sse_extension_event_listener(pm));
  VELK_TRY(forwarders::start_sse_sync_event_listener(app, pm));
  VELK_TRY(forwarders::start_auth_event_listener(app, pm));
  VELK_TRY(forwarders::start_head_changed_listener(pm));
  bridge::setup::install_watch_limit_notice(app, pm);

  {
    auto state = pm->quorrel_state.lock();
    (*state)->start_periodic_sync();
  }

  // Bound here, not on the accept thread: a start whose socket cannot be made must fail.
  VELK_TRY((*server)->listen());
  // The accept loop lasts as long as the process: a job that keeps its kept thread.
  support::workers::run([server = *server] {
    // The start may have reported success long before the accept loop fails, so the error can only
    // be logged.
    if (auto run = server->start(); !run.ok()) {
      spdlog::error("Tovik IPC server error: {}", run.error().display());
    }
  });

  // Stays false when no take_broadcast_flag hook is set. The value is taken now, under the engine
  // lock, and copied into the timer's handler.
  bool auth_flag = false;
  {
    auto state = pm->quorrel_state.lock();
    if (auto take = forwarders::auth_hooks().take_broadcast_flag) auth_flag = take(**state);
  }

  // The handler owns its timer: after this function returns nothing else does, and destroying an
  // asio timer cancels its wait.
  auto timer = std::make_shared<asio::steady_timer>(runtime.context(), STARTUP_BROADCAST_DELAY);
  timer->async_wait([timer, pm, auth_flag](const std::error_code& ec) {
    if (!ec) bridge::setup::broadcast_after_startup(*pm, auth_flag);
  });

  // Counts what the router holds at this moment and stays 0 without a router. Extensions that
  // register over the socket later are not in it.
  std::size_t count = 0;
  {
    auto router = pm->router.lock();
    if (router->has_value()) count = (*router)->extension_ids().size();
  }
  // Stored before the event goes out, so a front end that reacts to the event finds the flag
  // already true. With release order, a thread that loads true with acquire also sees the set-up
  // done above.
  pm->extensions_ready.store(true, std::memory_order_release);
  if (app.emit) {
    try {
      app.emit("extensions:ready", json{{"count", count}});
    } catch (const std::exception& e) {
      spdlog::error("Failed to emit extensions:ready event: {}", e.what());
    }
  }
  return fmt::format("Extensions initialized successfully ({} loaded)", count);
}

void setup(bridge::AppHandle app, std::shared_ptr<bridge::process_manager::ProcessManager> pm,
           quorrel::runtime::Runtime& runtime, std::function<void(int)> exit_app) {
  // Has to come before the post, which moves app into the job.
  if (app.emit) quorrel::services::usage::set_app(app.emit);
  // The runtime is captured by reference and must outlive the job.
  runtime.post([app = std::move(app), pm = std::move(pm), &runtime, exit_app = std::move(exit_app)] {
    support::Result<std::string> result = support::Error("start-up did not run");
    try {
      result = start_extensions_inner(app, pm, runtime);
    } catch (const std::exception& e) {
      // A thread that cannot be made (a memory limit) lands here.
      result = support::make_error("start-up stopped: {}", e.what());
    }
    if (result.ok()) {
      // The ready event was already sent inside start_extensions_inner, so success is only logged
      // here.
      spdlog::info("start_extensions_inner: {}", *result);
      return;
    }
    spdlog::error("start_extensions_inner failed: {}", result.error().chain());
    if (app.emit) {
      try {
        // An exception from the front end is dropped so that the message on standard error and
        // exit_app are still reached.
        app.emit("extensions:error", json{{"error", result.error().display()}});
      } catch (const std::exception&) {
      }
    }
    // Without its socket the application serves no editor: it says why and ends.
    std::fprintf(stderr, "Start-up failed, editors cannot connect: %s\n", result.error().chain().c_str());
    std::fflush(stderr);
    if (exit_app) exit_app(1);
  });
}

}  // namespace app::startup
