// Shell run events: the logged exit sequence and deep links handed to the front end.
#include "app/run_events.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/deep_link.hpp"
#include "app/lifecycle.hpp"
#include "support/console.hpp"

namespace app::run_events {

namespace {
// Through the log, so that the file shows a clean stop apart from a crash.
void line(const char* text) { spdlog::info("{}", text); }
}  // namespace

void on_exit(bridge::process_manager::ProcessManager& pm) {
  line("Velk Code app exiting...");
  line("Stopping sync timers...");
  const bool stopped = app::lifecycle::shutdown_with_timeout(pm, app::lifecycle::EXIT_WAIT);
  line(stopped ? "Sync timers stopped." : "Sync timer shutdown timed out, continuing...");
  line("Stopping security-scoped bookmarks...");
  line("Terminating extensions...");
  app::lifecycle::terminate_all(pm);
  app::lifecycle::end_children_and_uploads();
  line("Shutdown complete.");
}

void on_open_urls(const bridge::AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto link = app::deep_link::parse(url);
    if (!link) {
      support::console::err_line("Ignoring unparseable deep link: {}", url);
      continue;
    }
    // The origin is the link's own, percent-decoded: it may hold anything.
    support::console::out_line("Deep link: {} {} in {}", app::deep_link::kind_debug_name(link->kind), link->id,
                               link->origin);
    try {
      if (!app.emit) throw std::runtime_error("no application to emit to");
      app.emit("velkcode://deep-link", nlohmann::ordered_json(*link));
    } catch (const std::exception& e) {
      support::console::err_line("Failed to forward deep link to the UI: {}", e.what());
    }
  }
}

}  // namespace app::run_events
