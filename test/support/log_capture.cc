#include "test/support/log_capture.h"

namespace qel_test {

LogCapture::LogCapture() : previous_(qel_util::Log::primary().setSink(this)) {}

LogCapture::~LogCapture() { qel_util::Log::primary().setSink(previous_); }

void LogCapture::write(qel_util::Severity severity, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(severity, message);
}

std::vector<std::pair<qel_util::Severity, std::string>> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::text() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    out.push_back(std::string(qel_util::severityName(line.first)) + ": " + line.second);
  }
  return out;
}

bool LogCapture::contains(qel_util::Severity severity, const std::string& message) const {
  for (const auto& line : lines()) {
    if (line.first == severity && line.second == message) return true;
  }
  return false;
}

bool LogCapture::mentions(const std::string& fragment) const {
  for (const auto& line : lines()) {
    if (line.second.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace qel_test
