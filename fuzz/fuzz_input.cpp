// Fuzz target support: a per-process scratch folder removed at exit, and silenced logging.
#include "fuzz_input.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

namespace fuzz {

std::filesystem::path scratch_dir() {
  // Never destroyed: the exit handler below still needs it after static destructors ran.
  static const std::filesystem::path* const dir = [] {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    if (const char* tmp = std::getenv("VELK_FUZZ_TMP"); tmp != nullptr && *tmp != '\0') base = tmp;
    std::string templ = base + "/velk-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    // Gone when the process ends normally; a crash leaves it for a look.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return new std::filesystem::path(templ);
  }();
  return *dir;
}

void quiet() {
  static std::once_flag once;
  std::call_once(once, [] { spdlog::set_level(spdlog::level::off); });
}

}  // namespace fuzz
