#include "qel_util/log.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel_util {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const char kPrefix[] = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} logtest\[\d+\] )";

TEST(Log, FileLinesCarryTheSeverityOnePerMessage) {
  char path[] = "/tmp/qel_log_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("QEL_LOG_FILE", path, 1);
  SysLog::init("logtest");

  std::string longText(3000, 'x');
  Log::primary().critical("caught signal %d -- terminating.", 15);
  Log::primary().warning("reordered pkt in msg %d  (arrived %d pkts early)\n", -7, 2);
  Log::primary().debug("%s", longText.c_str());

  std::vector<std::string> lines = linesOf(path);
  unlink(path);
  ASSERT_EQ(3u, lines.size());
  const std::regex prefix(kPrefix);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  EXPECT_NE(std::string::npos, lines[0].find("] critical: caught signal 15 -- terminating."));
  EXPECT_NE(std::string::npos,
            lines[1].find("] warning: reordered pkt in msg -7  (arrived 2 pkts early)"));
  EXPECT_EQ(lines[1].back(), ')');
  EXPECT_NE(std::string::npos, lines[2].find("] debug: " + longText));
}

// Points stderr at a temporary file for the lifetime of the object.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    char path[] = "/tmp/qel_log_stderr.XXXXXX";
    int fd = mkstemp(path);
    path_ = path;
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    unlink(path_.c_str());
  }
  std::vector<std::string> lines() {
    fflush(stderr);
    return linesOf(path_);
  }

 private:
  int saved_;
  std::string path_;
};

// Runs `logSome` with the log going to a file (QEL_LOG_FILE=PATH) or to
// stderr (QEL_LOG_FILE=-) and returns the lines written there.
std::vector<std::string> logTo(bool toStderr, const char* level,
                               const std::function<void()>& logSome,
                               std::vector<std::string>* stderrLines = nullptr) {
  StderrCapture capture;
  char path[] = "/tmp/qel_log_test.XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  setenv("QEL_LOG_FILE", toStderr ? "-" : path, 1);
  if (level != nullptr) setenv("QEL_LOG_LEVEL", level, 1);
  SysLog::init("logtest");
  logSome();
  unsetenv("QEL_LOG_LEVEL");
  setenv("QEL_LOG_FILE", "-", 1);
  SysLog::init("logtest");  // lets go of the file
  std::vector<std::string> lines = toStderr ? capture.lines() : linesOf(path);
  if (stderrLines != nullptr) *stderrLines = capture.lines();
  unlink(path);
  return lines;
}

TEST(Log, EveryPhysicalLineCarriesThePrefix) {
  for (bool toStderr : {false, true}) {
    std::vector<std::string> lines = logTo(toStderr, nullptr, [] {
      Log::primary().error("config failed: Traceback (most recent call last):\n"
                           "  File \"x.conf\", line 1, in <module>\n"
                           "NameError: name 'y' is not defined\n");
      Log::primary().info("a\n\nb");
    });
    ASSERT_EQ(6u, lines.size()) << toStderr;
    const std::regex prefix(kPrefix);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    const char* expected[] = {"] error: config failed: Traceback (most recent call last):",
                              "] error:   File \"x.conf\", line 1, in <module>",
                              "] error: NameError: name 'y' is not defined",
                              "] info: a", "] info: ", "] info: b"};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_TRUE(lines[i].size() >= strlen(expected[i]) &&
                  lines[i].compare(lines[i].size() - strlen(expected[i]), std::string::npos,
                                   expected[i]) == 0)
          << lines[i];
    }
  }
}

std::vector<std::pair<int, std::string>> g_records;
void recordSyslog(int priority, const char* line) { g_records.emplace_back(priority, line); }

TEST(Log, SyslogGetsOneRecordPerLine) {
  g_records.clear();
  SyslogWriter previous = setSyslogWriter(recordSyslog);
  unsetenv("QEL_LOG_FILE");
  SysLog::init("logtest");
  Log::primary().warning("first\nsecond\n");
  Log::primary().debug("alone");
  setSyslogWriter(previous);
  std::vector<std::pair<int, std::string>> expected = {
      {LOG_WARNING, "first"}, {LOG_WARNING, "second"}, {LOG_DEBUG, "alone"}};
  EXPECT_EQ(expected, g_records);
}

TEST(Log, LevelSetsTheLeastSevereLineWritten) {
  struct Case {
    const char* level;
    std::vector<std::string> severities;
    bool warned;
  } cases[] = {
      {nullptr, {"critical", "error", "warning", "info", "debug"}, false},
      {"warning", {"critical", "error", "warning"}, false},
      {"critical", {"critical"}, false},
      {"Info", {"critical", "error", "warning", "info"}, false},
      {"debug", {"critical", "error", "warning", "info", "debug"}, false},
      {"verbose", {"critical", "error", "warning", "info", "debug"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> complaints;
    std::vector<std::string> lines = logTo(false, c.level, [] {
      Log::primary().critical("m");
      Log::primary().error("m");
      Log::primary().warning("m");
      Log::primary().info("m");
      Log::primary().debug("m");
    }, &complaints);
    std::vector<std::string> severities;
    for (const std::string& line : lines) {
      size_t end = line.rfind(": m");
      size_t begin = line.rfind(' ', end) + 1;
      severities.push_back(line.substr(begin, end - begin));
    }
    const char* level = c.level != nullptr ? c.level : "(unset)";
    EXPECT_EQ(c.severities, severities) << level;
    bool warned = complaints.size() == 1 &&
                  complaints[0].find("unknown QEL_LOG_LEVEL \"verbose\"") != std::string::npos;
    EXPECT_EQ(c.warned, warned) << level;
    if (!c.warned) {
      EXPECT_TRUE(complaints.empty()) << level;
    }
  }
}

}  // namespace
}  // namespace qel_util
