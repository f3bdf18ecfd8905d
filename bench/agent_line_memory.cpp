// Memory of the agent session reader under one runaway output line: a fake agent on PATH prints
// one JSON line of 300 MiB (the size is the first argument, in MiB), the reader takes it, the
// session is stopped. Prints the peak resident size while the line was read and the resident
// size kept after the stop, both above the size before the session and as ratios to the line.
// Asserts nothing.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "quorrel/channels.hpp"
#include "quorrel/services/claude_code/service.hpp"
#include "support/broadcast.hpp"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const long line_mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
  bench::ScratchDir scratch("agent-line");
  const auto bin = scratch.path / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "claude");
    script << "#!/bin/sh\n"
              "printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"'\n"
              "head -c "
           << line_mib * 1024 * 1024
           << " /dev/zero | tr '\\0' a\n"
              "printf '\"}]}}\\n'\n"
              "exec cat >/dev/null\n";
  }
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  support::Broadcast<quorrel::channels::ClaudeCodeChunk> tx(64);
  auto rx = tx.subscribe();
  quorrel::services::claude_code::ClaudeCodeService service(tx);

  // The peak is counted from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS");

  auto started = service.start_session(scratch.path.string(), std::nullopt);
  if (!started.ok()) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::string outcome = "nothing";
  for (;;) {
    auto got = rx.recv_for(std::chrono::minutes(5));
    if (!got) break;
    const std::string type = got.value->json.value("type", "");
    if (type == "text" || type == "error") {
      outcome = type;
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  service.stop_session();
  const long peak = status_kib("VmHWM");
  const long kept = status_kib("VmRSS");

  std::printf("agent output line: %ld MiB, outcome chunk: %s, %.1f s\n", line_mib, outcome.c_str(), seconds);
  std::printf("peak above start: %.1f MiB (%.2f x the line)\n", mib(peak - before),
              mib(peak - before) / static_cast<double>(line_mib));
  std::printf("kept after stop-session: %.1f MiB (%.2f x the line)\n", mib(kept - before),
              mib(kept - before) / static_cast<double>(line_mib));
  return 0;
}
