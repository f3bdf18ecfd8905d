// Application shell: main-thread event loop, run events, exit, restart and opening links.
#include "shell/app.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/kept.hpp"
#include "shell/native.hpp"
#include "shell/transport.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/logging.hpp"
#include "support/lowercase.hpp"
#include "support/process.hpp"
#include "support/stop_signals.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/workers.hpp"

namespace shell {

using nlohmann::json;

namespace {

// How long open_url waits for xdg-open to report. A launcher that is still running then (it
// may stay with the browser it started) counts as success and is left to finish on its own.
constexpr auto OPENER_WAIT = std::chrono::seconds(5);

std::optional<std::string> scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return support::text::to_lower_ascii(scheme);
}

bool is_our_link(std::string_view arg, const std::vector<std::string>& schemes) {
  const auto scheme = scheme_of(arg);
  if (!scheme) return false;
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& s) { return support::text::to_lower_ascii(s) == *scheme; });
}

// Names the descriptors a restart hands to the next run: the front end's listening socket
// and a private file with its launch token and host name ("<socket>,<token file>").
constexpr const char* HANDOVER_VARIABLE = "VELK_FRONT_END_HANDOVER";

// Runs the program again in place of this process, with every inherited descriptor closed
// but those in `kept`.
void relaunch(const std::vector<std::string>& args, const std::vector<int>& kept) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::vector<std::string> argv_text;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  argv_text.emplace_back(n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "velk-code");
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Sockets and files of this run must not leak into the next one.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  for (int fd : kept) ::fcntl(fd, F_SETFD, 0);
  ::execv("/proc/self/exe", argv.data());
  spdlog::error("Restart failed: {}", std::strerror(errno));
}

// What the run before a restart handed over: its listening socket, still bound, and its
// launch token and host name. The variable is removed at once, so that no child process
// inherits it.
struct HandedOver {
  int listener = -1;
  std::string token;
  std::string host_name;
};

// A name of the form this build gives: one lower-case label (letters, digits, '-') under
// .localhost, or the loopback address.
bool plain_host_name(std::string_view name) {
  if (name == "127.0.0.1") return true;
  constexpr std::string_view tail = ".localhost";
  if (!name.ends_with(tail)) return false;
  const std::string_view label = name.substr(0, name.size() - tail.size());
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A fresh name under .localhost, which browsers resolve to the loopback address themselves
// and count as a site of its own.
std::string fresh_host_name() { return "velk-" + support::ids::random_hex(12) + ".localhost"; }

std::optional<HandedOver> take_handover() {
  const char* named = std::getenv(HANDOVER_VARIABLE);
  if (named == nullptr) return std::nullopt;
  const std::string text = named;
  ::unsetenv(HANDOVER_VARIABLE);
  int listener = -1;
  int token_fd = -1;
  if (std::sscanf(text.c_str(), "%d,%d", &listener, &token_fd) != 2 || listener < 3 || token_fd < 3) {
    return std::nullopt;
  }
  // Only a listening loopback socket and a token as this build makes them are taken; other
  // descriptors are left as they are.
  int listening = 0;
  socklen_t size = sizeof listening;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const bool socket_ok = ::getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
                         listening == 1 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                         addr.sin_family == AF_INET && addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  // "<token> <host name>"
  char kept[64 + 1 + 256] = {};
  const ssize_t n = socket_ok ? ::pread(token_fd, kept, sizeof kept, 0) : -1;
  const std::string_view read(kept, n > 0 ? static_cast<std::size_t>(n) : 0);
  HandedOver handed{listener, std::string(read.substr(0, 64)),
                    read.size() > 65 && read[64] == ' ' ? std::string(read.substr(65)) : std::string()};
  const bool token_ok = handed.token.size() == 64 && std::all_of(handed.token.begin(), handed.token.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
  if (!socket_ok || !token_ok || !plain_host_name(handed.host_name)) return std::nullopt;
  ::close(token_fd);
  ::fcntl(listener, F_SETFD, FD_CLOEXEC);
  return handed;
}

// The descriptors that hand the front end over to the next run, named in the variable.
std::vector<int> prepare_handover(int listener, const std::string& token, const std::string& host_name) {
  if (listener < 0) return {};
  const int token_fd = ::memfd_create("velk-front-end", MFD_CLOEXEC);
  const std::string kept = token + " " + host_name;
  if (token_fd < 0 || ::write(token_fd, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size())) {
    if (token_fd >= 0) ::close(token_fd);
    return {};
  }
  ::setenv(HANDOVER_VARIABLE, fmt::format("{},{}", listener, token_fd).c_str(), 1);
  return {listener, token_fd};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

RunEvent::RunEvent(RunEventKind kind, std::vector<std::string> urls, std::optional<int> exit_code,
                   bool* prevent)
    : kind_(kind), urls_(std::move(urls)), exit_code_(exit_code), prevent_(prevent) {}

void RunEvent::prevent_exit() const {
  if (prevent_ != nullptr) *prevent_ = true;
}

// The main thread's event loop (GLib) with a queue of tasks posted from any thread.
struct App::Loop {
  GMainLoop* loop = nullptr;
  std::thread::id main_id;       // written once, before `started`
  std::atomic<bool> started{false};  // run() has begun
  bool ending = false;   // the loop is being torn down (main thread only)
  void* window = nullptr;
  std::vector<guint> signal_sources;

  std::mutex mutex;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  guint idle_source = 0;                    // guarded by mutex
  bool closed = false;                      // guarded by mutex
  std::optional<int> exit_code;             // guarded by mutex; the first exit asked wins
  bool restart = false;                     // guarded by mutex

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Loop*>(data);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(self->mutex);
      tasks.swap(self->queue);
      self->idle_source = 0;
    }
    for (auto& task : tasks) {
      try {
        task();
      } catch (const std::exception& e) {
        spdlog::error("A task on the main thread failed: {}", e.what());
      } catch (...) {
        spdlog::error("A task on the main thread failed");
      }
    }
    return G_SOURCE_REMOVE;
  }

  support::Status post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (closed) return support::Error("the event loop has ended");
    queue.push_back(std::move(task));
    if (idle_source == 0) idle_source = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    return support::ok_status();
  }

  // Refuses further tasks and destroys the queued ones without running them.
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      dropped.swap(queue);
      if (idle_source != 0) {
        g_source_remove(idle_source);
        idle_source = 0;
      }
    }
    dropped.clear();
  }

  void set_exit(int code, bool restart_after) {
    std::lock_guard lock(mutex);
    if (!exit_code) {
      exit_code = code;
      restart = restart_after;
    }
  }

  // Main thread: ends g_main_loop_run.
  void stop_loop() {
    if (loop != nullptr) g_main_loop_quit(loop);
  }
};

struct App::Transport {
  std::unique_ptr<IpcServer> server;
  // A listening socket handed over by the run before a restart; -1 when none.
  int handed_listener = -1;
};

App::App(AppConfig config)
    : config_(std::move(config)),
      token_(support::ids::random_hex(32)),
      host_name_(config_.host_name.empty() ? fresh_host_name() : config_.host_name),
      runtime_(std::make_unique<quorrel::runtime::Runtime>(config_.runtime_workers)),
      loop_(std::make_unique<Loop>()),
      transport_(std::make_unique<Transport>()) {
  // A restart goes on with the same address and token: its page reconnects, and the port was
  // never free for another program to take.
  if (auto handed = take_handover()) {
    token_ = std::move(handed->token);
    host_name_ = std::move(handed->host_name);
    transport_->handed_listener = handed->listener;
  }
  const bool asked_headless =
      config_.headless ||
      std::find(config_.args.begin(), config_.args.end(), "--headless") != config_.args.end();
  headless_ = asked_headless || !native::display_available();
  register_plugin_commands();
  kept::install(commands_, config_.kept_file);
}

App::~App() {
  loop_->close();
  if (transport_->server) transport_->server->stop();
  if (transport_->handed_listener >= 0) ::close(transport_->handed_listener);
  // Task commands may use the shell, as its own plug-in commands do.
  commands_.wait_for_tasks();
  runtime_->shutdown();
}

void App::register_plugin_commands() {
  commands_.add("plugin:process|exit", CommandKind::Immediate, [this](const json& args) {
    int code = 0;
    if (args.contains("code") && !args["code"].is_null()) {
      if (!args["code"].is_number_integer()) {
        return CommandResult(support::Error("invalid args `code` for command `exit`"));
      }
      code = args["code"].get<int>();
    }
    exit(code);
    return CommandResult(json(nullptr));
  });
  commands_.add("plugin:process|restart", CommandKind::Immediate, [this](const json&) {
    restart();
    return CommandResult(json(nullptr));
  });
  // Updates are not downloaded here: the check always finds none.
  commands_.add("plugin:updater|check", CommandKind::Immediate,
                [](const json&) { return CommandResult(json(nullptr)); });
  commands_.add("plugin:shell|open", CommandKind::Task, [this](const json& args) {
    if (!args.contains("path") || !args["path"].is_string()) {
      return CommandResult(support::Error("invalid args `path` for command `open`"));
    }
    auto status = open_url(args["path"].get<std::string>());
    if (!status.ok()) return CommandResult(status.error());
    return CommandResult(json(nullptr));
  });
}

support::Status App::emit(const std::string& event, const nlohmann::json& payload) {
  return events_.emit(event, payload);
}

void App::on_setup(std::function<void(App&)> setup) {
  std::lock_guard lock(mutex_);
  setup_ = std::move(setup);
}

void App::on_run_event(RunEventHandler handler) {
  std::lock_guard lock(mutex_);
  run_handler_ = std::move(handler);
}

support::Status App::start() {
  if (transport_->server) return support::ok_status();
  const assets::AssetTable& table = config_.assets != nullptr ? *config_.assets : assets::embedded();
  auto server = std::make_unique<IpcServer>(commands_, events_, table, token_, host_name_, config_.transport);
  if (transport_->handed_listener >= 0) {
    VELK_TRY(server->start_on(std::exchange(transport_->handed_listener, -1)));
  } else {
    // Any free port: a port kept from run to run is an address where another program may
    // have served the browser something while this one was down.
    VELK_TRY(server->start(0));
  }
  transport_->server = std::move(server);
  return support::ok_status();
}

std::string App::address() const {
  return transport_->server ? transport_->server->origin() : std::string();
}

std::string App::start_url() const {
  return transport_->server ? address() + "/#token=" + token_ : std::string();
}

support::Status App::run_on_main_thread(std::function<void()> task) {
  return loop_->post(std::move(task));
}

bool App::is_main_thread() const {
  return loop_->started && std::this_thread::get_id() == loop_->main_id;
}

void App::dispatch(const RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = run_handler_;
  }
  if (!handler) return;
  try {
    handler(*this, event);
  } catch (const std::exception& e) {
    spdlog::error("The run-event handler failed: {}", e.what());
  } catch (...) {
    spdlog::error("The run-event handler failed");
  }
}

void App::handle_exit_request(std::optional<int> code) {
  bool prevent = false;
  dispatch(RunEvent(RunEventKind::ExitRequested, {}, code, &prevent));
  if (prevent) return;
  loop_->set_exit(code.value_or(0), false);
  loop_->stop_loop();
}

void App::request_exit(std::optional<int> code) {
  auto posted = loop_->post([this, code] { handle_exit_request(code); });
  if (!posted.ok()) spdlog::debug("Exit request ignored: {}", posted.error().message());
}

void App::exit(int code) {
  loop_->set_exit(code, false);
  (void)loop_->post([this] { loop_->stop_loop(); });
}

void App::restart() {
  loop_->set_exit(0, true);
  (void)loop_->post([this] { loop_->stop_loop(); });
}

void App::open_urls(std::vector<std::string> urls) {
  if (urls.empty()) return;
  (void)loop_->post([this, urls = std::move(urls)] {
    dispatch(RunEvent(RunEventKind::OpenUrls, urls, std::nullopt, nullptr));
  });
}

void App::spawn_blocking(std::string name, std::function<void()> work) {
  runtime_->spawn(std::move(name), [work = std::move(work)](std::stop_token) { work(); });
}

void App::on_window_closed() {
  if (loop_->ending) return;
  loop_->window = nullptr;
  handle_exit_request(std::nullopt);
}

int App::run() {
  if (loop_->started.load()) {
    spdlog::error("The event loop can only run once");
    return 1;
  }
  loop_->main_id = std::this_thread::get_id();
  loop_->started = true;

  if (auto status = start(); !status.ok()) {
    spdlog::error("Could not start the front-end server: {}", status.error().chain());
    loop_->close();
    return 1;
  }
  if (!headless_) {
    const std::string module =
        config_.window_module.empty() ? native::default_window_module() : config_.window_module;
    auto loaded = native::load_toolkit(module);
    if (!loaded.ok()) {
      spdlog::warn("{}; running without a window", loaded.error().chain());
      headless_ = true;
    } else if (!(*loaded)->init()) {
      spdlog::warn("The display cannot be opened; running without a window");
      headless_ = true;
    } else {
      toolkit_ = *loaded;
    }
  }

  loop_->loop = g_main_loop_new(nullptr, FALSE);
  if (const int stops = config_.exit_on_signals ? support::stop_signals::watch() : -1; stops >= 0) {
    loop_->signal_sources.push_back(g_unix_fd_add(
        stops, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          auto* self = static_cast<App*>(data);
          if (support::stop_signals::take(fd) != 0) {
            self->loop_->set_exit(0, false);
            self->loop_->stop_loop();
          }
          return G_SOURCE_CONTINUE;
        },
        this));
  }

  std::function<void(App&)> setup;
  {
    std::lock_guard lock(mutex_);
    setup = setup_;
  }
  if (setup) {
    try {
      setup(*this);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "The set-up step failed: %s\n", e.what());
      std::abort();
    }
  }
  dispatch(RunEvent(RunEventKind::Ready, {}, std::nullopt, nullptr));

  if (headless_) {
    spdlog::info("Front end served at {} (no window)", address());
    // The full address carries the launch token: it goes to the terminal only, never to a
    // log file.
    std::fprintf(stdout, "Open the front end at %s\n", start_url().c_str());
    std::fflush(stdout);
  } else {
    spdlog::info("Front end served at {} (in the window)", address());
    loop_->window = toolkit_->create_window(config_.window, address(), token_,
                                            [this] { on_window_closed(); });
  }

  std::vector<std::string> links;
  for (const auto& arg : config_.args) {
    if (is_our_link(arg, config_.deep_link_schemes)) links.push_back(arg);
  }
  if (!links.empty()) dispatch(RunEvent(RunEventKind::OpenUrls, links, std::nullopt, nullptr));

  // An exit asked for before the loop ran is already queued and ends it at once.
  g_main_loop_run(loop_->loop);

  loop_->ending = true;
  for (guint id : loop_->signal_sources) g_source_remove(id);
  loop_->signal_sources.clear();
  if (loop_->window != nullptr) {
    toolkit_->destroy_window(loop_->window);
    loop_->window = nullptr;
  }
  loop_->close();
  g_main_loop_unref(loop_->loop);
  loop_->loop = nullptr;

  int code = 0;
  bool restart_after = false;
  {
    std::lock_guard lock(loop_->mutex);
    code = loop_->exit_code.value_or(0);
    restart_after = loop_->restart;
  }
  dispatch(RunEvent(RunEventKind::Exit, {}, code, nullptr));

  // A restart keeps the listening socket open across it: connections wait in its queue for
  // the next run, and no other program can bind the port in between.
  const int listener = restart_after && transport_->server ? transport_->server->duplicate_listener() : -1;
  if (transport_->server) transport_->server->stop();
  runtime_->shutdown();
  // The way out is through: what comes now may end the process as it would have.
  if (config_.exit_on_signals) support::stop_signals::unwatch();

  if (restart_after) {
    std::vector<std::string> args;
    for (const auto& arg : config_.args) {
      if (!is_our_link(arg, config_.deep_link_schemes)) args.push_back(arg);
    }
    relaunch(args, prepare_handover(listener, token_, host_name_));
    return 1;
  }
  return code;
}

// ---------------------------------------------------------------------------------------------
// Plug-ins

// The toolkit may only be driven from the main thread; a call from elsewhere is refused as a
// cancel rather than risking the process.
bool App::may_show_panel(const char* what) const {
  if (headless_) return false;
  if (!is_main_thread()) {
    spdlog::error("The {} was asked for off the main thread; answering cancelled", what);
    return false;
  }
  // Before the loop has loaded the toolkit there is nothing to show a panel with.
  return toolkit_ != nullptr;
}

std::optional<std::string> App::show_folder_picker(const FolderPickerOptions& options) {
  if (!may_show_panel("folder picker")) return std::nullopt;
  auto chosen = toolkit_->folder_picker(loop_->window, options);
  if (chosen) chosen = support::utf8::lossy(*chosen);
  return chosen;
}

std::optional<std::string> App::show_save_panel(const SaveFileOptions& options) {
  if (!may_show_panel("save panel")) return std::nullopt;
  auto chosen = toolkit_->save_panel(loop_->window, options);
  if (chosen) chosen = support::utf8::lossy(*chosen);
  return chosen;
}

void App::notify(const std::string& title, const std::string& body) {
  const std::string t = support::utf8::lossy(title);
  const std::string b = support::utf8::lossy(body);
  if (headless_) {
    spdlog::info("Notification: {}: {}", t, b);
    return;
  }
  auto posted = loop_->post([this, t, b] {
    if (toolkit_ == nullptr) {
      spdlog::info("Notification: {}: {}", t, b);
      return;
    }
    toolkit_->send_notification(config_.product_name, t, b);
  });
  if (!posted.ok()) spdlog::info("Notification: {}: {}", t, b);
}

support::Status check_openable_url(std::string_view url) {
  const auto refuse = [&] {
    return support::make_error(
        "Refusing to open {}: only http, https and mailto addresses are opened", url);
  };
  const auto scheme = scheme_of(url);
  if (!scheme) return refuse();
  if (std::any_of(url.begin(), url.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return refuse();
  }
  if (*scheme == "mailto") return url.size() > 7 ? support::ok_status() : refuse();
  if (*scheme == "http" || *scheme == "https") {
    const std::string_view rest = url.substr(scheme->size() + 1);
    if (rest.starts_with("//") && rest.size() > 2) return support::ok_status();
  }
  return refuse();
}

support::Status App::open_url(const std::string& url) {
  VELK_TRY(check_openable_url(url));
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<support::Status> status;
  };
  auto outcome = std::make_shared<Outcome>();
  // Not waited for: a launcher may stay for as long as the program it started, and nothing
  // here may kill it, so it is left to end on its own.
  support::workers::run([outcome, url] {
    support::Status status;
    auto out = support::process::run({.argv = {"xdg-open", url}, .outlives_app = true});
    if (!out.ok()) {
      status = support::make_error("Could not open {}: {}", url, out.error().message());
    } else if (!out->success()) {
      status = support::make_error("Could not open {}: xdg-open exited with status {}: {}", url,
                                   out->exit_code, support::text::trim(out->stderr_text));
    }
    std::lock_guard lock(outcome->mutex);
    outcome->status = std::move(status);
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mutex);
  if (!outcome->cv.wait_for(lock, OPENER_WAIT, [&] { return outcome->status.has_value(); })) {
    return support::ok_status();
  }
  return *outcome->status;
}

void App::register_updater(UpdaterSettings settings) {
  spdlog::info("Updater registered with {} endpoint(s); updates are not downloaded",
               settings.endpoints.size());
  std::lock_guard lock(mutex_);
  updater_ = std::move(settings);
}

std::optional<UpdaterSettings> App::updater() const {
  std::lock_guard lock(mutex_);
  return updater_;
}

}  // namespace shell
