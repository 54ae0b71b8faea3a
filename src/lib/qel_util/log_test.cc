#include "qel_util/log.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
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
  const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} logtest\[\d+\] )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, prefix)) << line;
  EXPECT_NE(std::string::npos, lines[0].find("] critical: caught signal 15 -- terminating."));
  EXPECT_NE(std::string::npos,
            lines[1].find("] warning: reordered pkt in msg -7  (arrived 2 pkts early)"));
  EXPECT_EQ(lines[1].back(), ')');
  EXPECT_NE(std::string::npos, lines[2].find("] debug: " + longText));
}

}  // namespace
}  // namespace qel_util
