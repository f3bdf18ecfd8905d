// Shell run events: the printed exit sequence and deep links handed to the front end.
#include "app/run_events.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/deep_link.hpp"
#include "app/lifecycle.hpp"

namespace app::run_events {

namespace {
void line(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}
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
      std::fprintf(stderr, "Ignoring unparseable deep link: %s\n", url.c_str());
      continue;
    }
    std::printf("Deep link: %s %s in %s\n", std::string(app::deep_link::kind_debug_name(link->kind)).c_str(),
                link->id.c_str(), link->origin.c_str());
    std::fflush(stdout);
    try {
      if (!app.emit) throw std::runtime_error("no application to emit to");
      app.emit("velkcode://deep-link", nlohmann::ordered_json(*link));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to forward deep link to the UI: %s\n", e.what());
    }
  }
}

}  // namespace app::run_events
