// "repo"/"list-files" over a project of a few thousand files with long include patterns, timed
// against the same listing with a short pattern. Prints milliseconds and the ratio to the short
// pattern's run for each case; a pattern over the length limit is refused, which is timed too.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "quorrel/handlers/repo/repo.hpp"
#include "quorrel/message.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 5;

// A pattern of about `length` characters that no file matches but that the matcher has to
// walk: stars between single letters.
std::string long_pattern(std::size_t length) {
  std::string p = "src/";
  while (p.size() + 2 <= length) p += "*q";
  return p;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::off);
  bench::ScratchDir scratch("list-files");
  const std::string home = (scratch.path / "home").string();
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("VELK_API_URL", "http://127.0.0.1:9", 1);

  const fs::path root = scratch.path / "project";
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / "src" / ("module_" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream(folder / ("file_" + std::to_string(f) + ".rs")) << "fn a() {}\n";
    }
  }

  auto created = quorrel::state::QuorrelState::create();
  if (!created.ok()) {
    std::fprintf(stderr, "engine: %s\n", created.error().chain().c_str());
    return 1;
  }
  auto state = std::move(created).value();
  state->repo->add_project_sync(
      quorrel::services::repo::Project("p1", "bench", root, "github.com:bench/app"));

  auto list = [&](const std::string& pattern) {
    quorrel::handlers::IpcMessage msg{"repo", "list-files",
                            json{{"projectRoot", root.string()}, {"include", {pattern}}}, "1", {}};
    return bench::time_ms([&] {
      auto reply = state->route(msg);
      return reply.ok();
    });
  };
  auto median = [&](const std::string& pattern) {
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(list(pattern));
    return bench::median_ms(runs);
  };

  const double base = median("*.rs");
  std::printf("list-files over %d files, baseline median of %d runs\n",
              kFolders * kFilesPerFolder, kRuns);
  std::printf("  %-28s %10.1f ms  (baseline)\n", "pattern \"*.rs\"", base);
  // One run each: the slow cases are what is measured, and they do not vary much.
  for (std::size_t length : {1'000u, 4'000u, 20'000u}) {
    const double ms = list(long_pattern(length));
    std::printf("  pattern of %-6zu characters %10.1f ms  %8.1fx baseline\n", length, ms, ms / base);
  }
  return 0;
}
