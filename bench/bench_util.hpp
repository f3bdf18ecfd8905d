// Benchmark helpers: the application to start, an isolated home, timing, a scratch folder.
#pragma once

// Small pieces the benchmarks share: timing and a scratch folder removed on exit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>
#include <unistd.h>


namespace bench {

// The application a memory benchmark starts: the first argument, else the one built beside
// the benchmark. Empty, with a message, when there is none.
inline std::filesystem::path application_path(int argc, char** argv) {
  std::filesystem::path app =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velk-code";
  if (!std::filesystem::exists(app)) {
    std::fprintf(stderr, "no application at %s\n", app.c_str());
    return {};
  }
  return app;
}

// A fresh home for the started application, its folders under it; nothing leaves the
// machine: the cloud address is a closed loopback port. Empty when no folder could be made.
inline std::string isolated_home() {
  char home_template[] = "/tmp/velk-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) return {};
  const std::string h = home;
  ::setenv("HOME", h.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
  ::setenv("VELK_API_URL", "http://127.0.0.1:9", 1);
  return h;
}

inline double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds `body` took; a failing body ends the benchmark.
inline double time_ms(const std::function<bool()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!body()) std::exit(1);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A fresh folder under /tmp named after `tag`, removed with everything in it at scope end.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& tag) {
    std::string tmpl = "/tmp/velk-bench-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace bench
