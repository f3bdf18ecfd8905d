// Captures log lines in place of the default logger while it lives.
#include "kit/log_capture.hpp"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace kit {

LogCapture::LogCapture()
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)),
      previous_(spdlog::default_logger()) {
  sink_->set_pattern("%v");
  logger_ = std::make_shared<spdlog::logger>("capture", sink_);
  logger_->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger_);
}

LogCapture::~LogCapture() {
  // A thread the test has not stopped yet may be logging through this logger right now: it
  // stops being the default but lives until the program ends.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();
  {
    std::lock_guard lock(kept_mutex);
    kept->push_back(logger_);
  }
  spdlog::set_default_logger(previous_);
}

namespace {

// Holds the thread logging a given line at a gate; other lines pass. Without a mutex of its
// own, so that a held thread does not hold the others' lines too.
class GateSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  GateSink(std::string marker, Gate& gate) : marker_(std::move(marker)), gate_(gate) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(marker_) != std::string_view::npos) gate_.wait();
  }
  void flush_() override {}

 private:
  const std::string marker_;
  Gate& gate_;
};

}  // namespace

void LogCapture::hold_at(std::string marker, Gate& gate) {
  sink_->set_level(spdlog::level::info);
  logger_->sinks().insert(logger_->sinks().begin(), std::make_shared<GateSink>(std::move(marker), gate));
  logger_->set_level(spdlog::level::debug);
}

std::vector<std::string> LogCapture::lines() const {
  auto lines = sink_->last_formatted();
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return lines;
}

std::vector<std::string> LogCapture::matching(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kit
