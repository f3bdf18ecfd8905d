// Hostile input against the limits, each timed or measured against a quiet baseline:
//   1. another local user looping connect/close at the front end's port while the page makes
//      authenticated calls (slowest call and calls without an answer within 2 s, against the
//      same calls without the loop);
//   2. parsing texts of tiny elements: peak and kept resident memory as multiples of the text,
//      with a client connected throughout;
//   3. three pins of 50,000 (and of 4,000) list items each, then a settings write, against the
//      same write in an empty store.
// Prints its figures; asserts nothing.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_util.hpp"
#include "quorrel/state.hpp"
#include "quorrel/message.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "support/json.hpp"
#include "support/memory.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The slowest time covers failed calls too, so a call that runs into its time limit shows up as a
// large slowest_ms as well as in unanswered. connections stays 0 when the loop is off.
struct Calls {
  double slowest_ms = 0;
  int unanswered = 0;
  long connections = 0;
};

// Measures for the given length on the calling thread while an optional second thread connects and
// closes. That thread captures locals by reference, so it has to be joined before this returns.
Calls call_while(int port, const std::string& token, bool loop, std::chrono::seconds length) {
  std::atomic<bool> done{false};
  std::atomic<long> made{0};
  std::thread flood;
  if (loop) {
    flood = std::thread([&] {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      while (!done.load()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++made;
        ::close(fd);
      }
    });
  }
  Calls calls;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    // A new client for each call makes the call open its own connection, so it has to be accepted
    // alongside the loop's connections instead of riding on one opened earlier.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(2));
    const auto t0 = Clock::now();
    auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Any status other than 200 counts as unanswered, as does no response at all.
    if (!res || res->status != 200) ++calls.unanswered;
    calls.slowest_ms = std::max(calls.slowest_ms, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The flag must be set before the join, or the join would wait forever. Reading the count after
  // the join gives the final figure.
  done = true;
  if (flood.joinable()) flood.join();
  calls.connections = made.load();
  return calls;
}

void connect_close_loop() {
  shell::assets::AssetTable none;
  shell::AppConfig config;
  config.headless = true;
  config.exit_on_signals = false;
  config.assets = &none;
  // The loop runs in this process, as the page's user; another user's connections would not
  // count against the page's share.
  config.transport.connections_per_client = std::size_t{1} << 20;
  shell::App app(config);
  // The command hands its arguments straight back, so the time measured is mostly transport,
  // authentication and dispatch.
  app.commands().add("echo", shell::CommandKind::Immediate,
                     [](const json& args) { return shell::CommandResult(args); });
  if (!app.start().ok()) std::exit(1);
  const int port = std::stoi(app.address().substr(app.address().rfind(':') + 1));
  const Calls quiet = call_while(port, app.token(), false, std::chrono::seconds(3));
  const Calls flood = call_while(port, app.token(), true, std::chrono::seconds(10));
  const Calls after = call_while(port, app.token(), false, std::chrono::seconds(5));
  std::printf("authenticated calls, 10 s of connect/close from another thread\n");
  std::printf("  %-16s %12s %12s %12s\n", "", "slowest ms", "unanswered", "connections");
  std::printf("  %-16s %12.1f %12d %12s\n", "quiet", quiet.slowest_ms, quiet.unanswered, "-");
  std::printf("  %-16s %12.1f %12d %12ld\n", "during the loop", flood.slowest_ms, flood.unanswered, flood.connections);
  std::printf("  %-16s %12.1f %12d %12s\n", "5 s after it", after.slowest_ms, after.unanswered, "-");
  // The floor of 0.001 ms keeps the division from hitting zero.
  std::printf("  slowest during the loop / quiet: %.1f\n", flood.slowest_ms / std::max(quiet.slowest_ms, 0.001));
}

// The field is matched as a prefix with its colon, so for "VmRSS:" the line "VmRSS:  5120 kB"
// gives 5120: stoul skips the blanks and stops before the unit. A field that is not found gives 0.
std::size_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size()));
  }
  return 0;
}

void parse_memory() {
  const support::memory::ConnectionScope editor;
  std::printf("parse of a text of tiny elements, a client connected (resident memory over the start, as multiples of the text)\n");
  std::printf("  %-14s %10s %10s %10s %10s\n", "text", "MiB", "parsed", "peak", "kept");
  struct Shape {
    const char* name;
    std::string item;
    std::size_t mib;
  };
  for (const Shape& shape : {Shape{"[{\"a\":1},…]", R"({"a":1})", 10}, Shape{"[0,0,…]", "0", 16},
                             Shape{"[[1,2],…]", "[1,2]", 16},
                             Shape{"records", R"({"id":"0b7e4c1a-53b1-4c55-9d0e-9f1c2b3a4d5e","name":"a feature"})", 16}}) {
    // The text is built before the starting figure is read, so its own bytes are not counted in
    // the ratios.
    std::string text = "[";
    while (text.size() < (shape.mib << 20)) text += shape.item + ",";
    // Every item was appended with a comma; overwriting the last one closes the array, so "[0,0,"
    // becomes "[0,0]".
    text.back() = ']';
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const double start = static_cast<double>(status_kb("VmRSS:"));
    // Writing 5 here resets the kernel's peak figure (VmHWM) to the current resident size. Without
    // it, a later shape would report the peak of an earlier one. The temporary stream closes at
    // the end of the statement, so the reset is done before the parse.
    std::ofstream("/proc/self/clear_refs") << "5";
    bool parsed = false;
    {
      // The parsed value dies with this block, so the later resident figure shows what stays
      // behind after it is freed.
      auto value = support::json::parse(text);
      parsed = value.ok();
    }
    // The high-water mark does not fall when memory is released, so it can be read after the value
    // is gone.
    const double peak = static_cast<double>(status_kb("VmHWM:"));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const double kept = static_cast<double>(status_kb("VmRSS:"));
    // In KiB, to match the kernel's figures: a 16 MiB text is 16384, so growth of 81920 kB prints
    // as 5.0.
    const double size_kb = static_cast<double>(text.size()) / 1024.0;
    std::printf("  %-14s %10zu %10s %10.1f %10.1f\n", shape.name, shape.mib, parsed ? "yes" : "refused",
                (peak - start) / size_kb, (kept - start) / size_kb);
  }
}

// Takes the median of five writes so that one slow write does not decide the result. The probe
// value changes with each run, so no write repeats the value before it.
double settings_write_ms(quorrel::services::storage::StorageCache& store) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    runs.push_back(bench::time_ms([&] {
      auto written = store.write([&](json& root) {
        root["benchProbe"] = i;
        return support::ok_status();
      });
      return written.ok();
    }));
  }
  return bench::median_ms(runs);
}

void large_boards(int items) {
  auto store = quorrel::services::storage::StorageCache::in_memory();
  // Must be timed before the pins are added, since the same store is used for both figures.
  const double empty_ms = settings_write_ms(*store);
  std::string markdown;
  // Each item is 4 bytes, so 50,000 items make 200,000 bytes, printed as 200 KB, and 4,000 make 16
  // KB.
  for (int i = 0; i < items; ++i) markdown += "- x\n";
  auto created = quorrel::state::QuorrelState::create();
  if (!created.ok()) {
    std::fprintf(stderr, "engine: %s\n", created.error().chain().c_str());
    return;
  }
  const auto state = std::move(created).value();
  // Set before any pin is routed, so the pins go through the store that is timed afterwards.
  state->storage = store;
  int pinned = 0;
  std::string refusal;
  for (int i = 0; i < 3; ++i) {
    quorrel::handlers::IpcMessage msg{"pinboard", "pin",
                                      json{{"markdown", markdown}, {"agent", {{"sessionId", "s1"}}}}, "1", {}};
    auto reply = state->route(msg);
    if (reply.ok()) {
      ++pinned;
    } else {
      // A refused pin does not end the loop; with several refusals the last message is the one
      // printed.
      refusal = reply.error().message();
    }
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(store->path(), ec);
  const double full_ms = settings_write_ms(*store);
  std::printf("three pins of %d list items (%zu KB each)\n", items, markdown.size() / 1000);
  std::printf("  pinned %d; %s\n", pinned, refusal.empty() ? "none refused" : refusal.c_str());
  std::printf("  store file %ju bytes; settings write %.1f ms, empty store %.1f ms, ratio %.1f\n",
              static_cast<std::uintmax_t>(size), full_ms, empty_ms, full_ms / std::max(empty_ms, 0.001));
  std::filesystem::remove(store->path(), ec);
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::off);
  bench::ScratchDir scratch("hostile-limits");
  ::setenv("HOME", scratch.path.c_str(), 1);
  ::setenv("TMPDIR", scratch.path.c_str(), 1);
  // Called before the measurements, and before the first of them starts its threads.
  support::memory::limit_arenas();
  connect_close_loop();
  parse_memory();
  large_boards(50000);
  large_boards(4000);
  return 0;
}
