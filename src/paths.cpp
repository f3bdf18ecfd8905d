/*
 * Derives the application's folders and one switch from the environment. Each call reads the
 * variables anew and only composes a path; no folder is created here. The XDG variables win when
 * set and absolute, otherwise the folders fall below the home directory.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace paths {

namespace {
std::filesystem::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  std::filesystem::path p(v);
  // XDG requires absolute paths; a relative one is ignored.
  return p.is_absolute() ? p : std::filesystem::path{};
}
}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // Without a usable HOME, the user database entry of the real user id decides, and the current
  // directory is the last resort.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                  *pw->pw_dir != '\0') {
    return pw->pw_dir;
  }
  return ".";
}

std::filesystem::path velk_base_dir() { return home_dir() / ".velk-code"; }

std::filesystem::path ostrel_socket_path() { return velk_base_dir() / "sockets" / "ostrel"; }

std::filesystem::path logs_dir() {
  auto base = env_dir("XDG_DATA_HOME");
  if (base.empty()) base = home_dir() / ".local" / "share";
  return base / "velk-code" / "logs";
}

std::filesystem::path work_dir() {
  auto base = env_dir("XDG_CACHE_HOME");
  if (base.empty()) base = home_dir() / ".cache";
  return base / ".velk-code";
}

bool is_local_api() {
  const char* v = std::getenv("LOCAL_API");
  if (v == nullptr) return false;
  std::string s(v);
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // The reverse search stops at the last non-space character and base() points just past it, so "
  // TRUE " becomes "TRUE" and, lowercased, counts as true.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "true" || s == "1";
}

}  // namespace paths
