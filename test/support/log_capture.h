// Captures log lines for the lifetime of the object.
//
//   qel_test::LogCapture log;
//   ... code under test ...
//   EXPECT_TRUE(log.contains(qel_util::Severity::kError, "bad header"));
#ifndef QEL_TEST_SUPPORT_LOG_CAPTURE_H_
#define QEL_TEST_SUPPORT_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qel_util/log.h"

namespace qel_test {

class LogCapture : public qel_util::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;

  void write(qel_util::Severity severity, const std::string& message) override;

  // Every line captured so far, in order.
  std::vector<std::pair<qel_util::Severity, std::string>> lines() const;
  // Lines as "severity: message", for readable test failures.
  std::vector<std::string> text() const;
  // True when some line of `severity` equals `message` exactly.
  bool contains(qel_util::Severity severity, const std::string& message) const;
  // True when some line of any severity holds `fragment`.
  bool mentions(const std::string& fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<qel_util::Severity, std::string>> lines_;
  qel_util::LogSink* previous_;
};

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_LOG_CAPTURE_H_
