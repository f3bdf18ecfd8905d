// Display detection and loading of the window module that holds the desktop toolkit.
#include "shell/native.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

namespace shell::native {

namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void warn(const std::string& message) { spdlog::warn("{}", message); }

const ModuleHost kHost{.warn = warn};

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

bool display_available() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

std::string default_window_module() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : self.parent_path()) / "velk-window.so";
}

support::Result<Toolkit*> load_toolkit(const std::string& path) {
  // dlopen would search the library path for a bare name; only the file named is loaded.
  if (path.find('/') == std::string::npos) {
    return support::make_error("The window module {} is not a path", path);
  }
  // Never closed: the toolkit's libraries start threads and register types that outlive it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return support::make_error("Could not load the window module: {}", last_dl_error());
  }
  ::dlerror();
  auto open = reinterpret_cast<OpenWindowModule>(::dlsym(handle, kWindowModuleEntry));
  if (open == nullptr) {
    return support::make_error("{} is not a window module: {}", path, last_dl_error());
  }
  Toolkit* toolkit = open(kWindowModuleVersion, &kHost);
  if (toolkit == nullptr) {
    return support::make_error("The window module {} was built for another version", path);
  }
  return toolkit;
}

}  // namespace shell::native
