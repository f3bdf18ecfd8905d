// "repo"/"list-files" over a project of a few thousand files with long include patterns, timed
// against the same listing with a short pattern. Prints milliseconds and the ratio to the short
// pattern's run for each case; a pattern over the length limit is refused, which is timed too.
// Then the same four long exclude patterns over a tree of 1,000 files with paths of about 1,800
// characters (as long as accented ones fit in a path's 4,096 bytes), once in ASCII (the baseline) and once with the same letters accented, patterns
// included: the ratio of the second to the first, and whether either stopped at its budget.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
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
  bench::home_in(home);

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

  // Paths of about 1,800 characters: 15 folders of 120 letters, then the file.
  const auto deep_tree = [&](const fs::path& top, const std::string& letter) {
    fs::path folder = top;
    for (int level = 0; level < 15; ++level) {
      std::string name;
      for (int i = 0; i < 120; ++i) name += letter;
      folder /= name + std::to_string(level);
    }
    fs::create_directories(folder);
    for (int f = 0; f < 1000; ++f) std::ofstream(folder / ("file_" + std::to_string(f))) << "x\n";
    return folder;
  };
  // Four patterns of about 4,000 characters that no path matches, each character of a path
  // read against classes and letters of the pattern's own alphabet.
  const auto deep_patterns = [](const std::string& letter, const std::string& other, const std::string& range) {
    std::vector<std::string> out;
    for (int p = 0; p < 4; ++p) {
      std::string pattern;
      for (int unit = 0; unit < 500; ++unit) pattern += "*[" + range + "]" + letter + other;  // 8 characters
      out.push_back(pattern + std::to_string(p));
    }
    return out;
  };
  const fs::path ascii_root = scratch.path / "ascii";
  const fs::path wide_root = scratch.path / "wide";
  deep_tree(ascii_root, "e");
  deep_tree(wide_root, "\xC3\xA9");
  for (const auto& [name, top] : {std::pair{"ascii", ascii_root}, std::pair{"wide", wide_root}}) {
    state->repo->add_project_sync(quorrel::services::repo::Project(name, name, top, std::string("github.com:bench/") + name));
  }
  auto deep_list = [&](const fs::path& top, const std::vector<std::string>& excludes, bool& truncated) {
    quorrel::handlers::IpcMessage msg{"repo", "list-files", json{{"projectRoot", top.string()}, {"exclude", excludes}},
                                      "1", {}};
    return bench::time_ms([&] {
      auto reply = state->route(msg);
      truncated = reply.ok() && reply->contains("truncated");
      if (reply.ok() && reply->value("count", 0) > 0) return true;
      std::fprintf(stderr, "listing failed: %s\n", reply.ok() ? reply->dump().substr(0, 300).c_str() : "no reply");
      return false;
    });
  };
  bool ascii_cut = false;
  bool wide_cut = false;
  const double ascii_ms = deep_list(ascii_root, deep_patterns("e", "f", "a-z"), ascii_cut);
  const double wide_ms =
      deep_list(wide_root, deep_patterns("\xC3\xA9", "\xC3\xAA", "\xC3\xA0-\xC3\xBF"), wide_cut);
  std::printf("list-files over 1,000 files with paths of about 1,800 characters, 4 exclude patterns of about "
              "4,000 characters\n");
  std::printf("  %-28s %10.1f ms  (baseline)%s\n", "ASCII", ascii_ms, ascii_cut ? "  stopped at its budget" : "");
  std::printf("  %-28s %10.1f ms  %8.1fx baseline%s\n", "accented", wide_ms, wide_ms / ascii_ms,
              wide_cut ? "  stopped at its budget" : "");
  return 0;
}
