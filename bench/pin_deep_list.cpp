// "pinboard"/"pin" of a list nested N levels on one line ("- - - … x"), timed against a plain
// list of N items, for a few N. Each pin parses, stores the board in the settings store and
// builds the reply; the store file is written as in the application. Prints milliseconds per
// run, the store file's size and the ratio to the plain list of the same size, so a cost that
// grows with depth shows as a ratio that grows with N.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_util.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace {

using nlohmann::json;
namespace storage = quorrel::services::storage;

constexpr int kRuns = 3;

struct Figure {
  double ms;
  std::uintmax_t stored;
};

// One engine for every run; each run gives it a fresh store.
quorrel::state::QuorrelState& engine() {
  static const std::shared_ptr<quorrel::state::QuorrelState> state = [] {
    auto created = quorrel::state::QuorrelState::create();
    if (!created.ok()) {
      std::fprintf(stderr, "engine: %s\n", created.error().chain().c_str());
      std::exit(1);
    }
    return std::shared_ptr<quorrel::state::QuorrelState>(std::move(created).value());
  }();
  return *state;
}

Figure pin(const std::string& markdown) {
  std::vector<double> runs;
  std::uintmax_t stored = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto store = storage::StorageCache::in_memory();
    quorrel::state::QuorrelState& state = engine();
    state.storage = store;
    quorrel::handlers::IpcMessage msg{"pinboard", "pin",
                                      json{{"markdown", markdown}, {"agent", {{"sessionId", "s1"}}}}, "1", {}};
    runs.push_back(bench::time_ms([&] {
      auto reply = state.route(msg);
      return reply.ok() && !reply->dump().empty();
    }));
    std::error_code ec;
    stored = std::filesystem::file_size(store->path(), ec);
    std::filesystem::remove(store->path(), ec);
  }
  return {bench::median_ms(runs), stored};
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::off);
  bench::ScratchDir scratch("pin-deep");
  ::setenv("HOME", scratch.path.c_str(), 1);
  ::setenv("TMPDIR", scratch.path.c_str(), 1);

  std::printf("pin of a list nested N levels on one line against a plain list of N items, median of %d runs\n",
              kRuns);
  std::printf("  %8s %12s %12s %12s %12s %8s\n", "N", "plain ms", "nested ms", "plain file", "nested file",
              "ratio");
  for (int n : {6'250, 12'500, 25'000, 50'000}) {
    std::string plain;
    for (int i = 0; i < n; ++i) plain += "- x\n";
    std::string nested;
    for (int i = 0; i < n; ++i) nested += "- ";
    nested += "x";
    const Figure p = pin(plain);
    const Figure d = pin(nested);
    std::printf("  %8d %12.1f %12.1f %12ju %12ju %8.2f\n", n, p.ms, d.ms, p.stored, d.stored, d.ms / p.ms);
  }
  return 0;
}
