// Captures log lines in place of the default logger while it lives.
#include "kit/log_capture.hpp"

#include <mutex>
#include <vector>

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
