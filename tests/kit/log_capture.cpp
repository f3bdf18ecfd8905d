// Captures log lines in place of the default logger while it lives.
#include "kit/log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace kit {

LogCapture::LogCapture()
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)),
      previous_(spdlog::default_logger()) {
  sink_->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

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
