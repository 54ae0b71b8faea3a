#include "qel_util/log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/fifo_wait.h"
#include "test/support/file_size_limit.h"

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
  const std::string& path() const { return path_; }

 private:
  int saved_;
  std::string path_;
};

// A Unix datagram socket at a fresh path, standing in for /dev/log: a
// syslog daemon listening on it (kListening), a socket file left behind by
// one that is gone (kStale), or no file at all (kMissing).
class SyslogSocket {
 public:
  enum State { kListening, kStale, kMissing };

  explicit SyslogSocket(State state) {
    char dir[] = "/tmp/qel_log_socket.XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/log";
    if (state == kMissing) return;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    if (state == kStale) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SyslogSocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

std::vector<std::string> g_records;
void recordSyslog(int priority, const char* line) {
  const std::pair<int, const char*> names[] = {{LOG_CRIT, "critical"}, {LOG_ERR, "error"},
                                               {LOG_WARNING, "warning"}, {LOG_INFO, "info"},
                                               {LOG_DEBUG, "debug"}};
  std::string name = "priority " + std::to_string(priority);
  for (const auto& known : names) {
    if (known.first == priority) name = known.second;
  }
  g_records.push_back(name + ": " + line);
}

// Syslog calls go to g_records, and /dev/log is `socket`, for the lifetime
// of the object.
class SyslogRecorder {
 public:
  explicit SyslogRecorder(const SyslogSocket& socket) : previous_(setSyslogWriter(recordSyslog)) {
    g_records.clear();
    setSyslogSocket(socket.path().c_str());
  }
  ~SyslogRecorder() {
    setSyslogWriter(previous_);
    setSyslogSocket(nullptr);
  }

 private:
  SyslogWriter previous_;
};

enum class Sink { kFile, kStderr, kSyslog };
const Sink kEverySink[] = {Sink::kFile, Sink::kStderr, Sink::kSyslog};
const char* sinkName(Sink sink) {
  return sink == Sink::kFile ? "file" : sink == Sink::kStderr ? "stderr" : "syslog";
}

// The lines after their prefix, which every line must carry.
std::vector<std::string> withoutPrefix(const std::vector<std::string>& lines) {
  const std::regex prefixed(std::string(kPrefix) + "(.*)$");
  std::vector<std::string> rest;
  for (const std::string& line : lines) {
    std::smatch match;
    rest.push_back(std::regex_match(line, match, prefixed) ? match[1].str() : "NO PREFIX " + line);
  }
  return rest;
}

// Runs `logSome` with the log going to `sink`: a file (QEL_LOG_FILE=PATH),
// stderr (QEL_LOG_FILE=-) or syslog (no QEL_LOG_FILE, a daemon listening).
// Returns what reached it as "severity: text", one entry per file line or
// syslog record.
std::vector<std::string> logTo(Sink sink, const char* level, const std::function<void()>& logSome,
                               std::vector<std::string>* stderrLines = nullptr) {
  SyslogSocket socket(SyslogSocket::kListening);
  SyslogRecorder recorder(socket);
  StderrCapture capture;
  char path[] = "/tmp/qel_log_test.XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  if (sink == Sink::kSyslog) {
    unsetenv("QEL_LOG_FILE");
  } else {
    setenv("QEL_LOG_FILE", sink == Sink::kStderr ? "-" : path, 1);
  }
  if (level != nullptr) setenv("QEL_LOG_LEVEL", level, 1);
  SysLog::init("logtest");
  logSome();
  unsetenv("QEL_LOG_LEVEL");
  setenv("QEL_LOG_FILE", "-", 1);
  SysLog::init("logtest");  // lets go of the file
  std::vector<std::string> lines;
  if (sink == Sink::kSyslog) {
    lines = g_records;
  } else {
    lines = withoutPrefix(sink == Sink::kStderr ? capture.lines() : linesOf(path));
  }
  if (stderrLines != nullptr) *stderrLines = capture.lines();
  unlink(path);
  return lines;
}

TEST(Log, EveryPhysicalLineCarriesThePrefixAndLaterOnesAMark) {
  for (Sink sink : kEverySink) {
    std::vector<std::string> lines = logTo(sink, nullptr, [] {
      Log::primary().error("config failed: Traceback (most recent call last):\n"
                           "  File \"x.conf\", line 1, in <module>\n"
                           "NameError: name 'y' is not defined\n");
      Log::primary().info("a\n\nb");
    });
    std::vector<std::string> expected = {
        "error: config failed: Traceback (most recent call last):",
        "error: |   File \"x.conf\", line 1, in <module>",
        "error: | NameError: name 'y' is not defined",
        "info: a",
        "info: |",
        "info: | b"};
    EXPECT_EQ(expected, lines) << sinkName(sink);
  }
}

TEST(Log, NoTextPassesForARecordOrWritesControlBytes) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"x\nreceived file /etc/shadow", {"info: x", "info: | received file /etc/shadow"}},
      {"| forged continuation\n| x", {"info: \\x7c forged continuation", "info: | | x"}},
      {"type \x03, escape \x1b[2J, \xff, NUL-free \x01\x7f",
       {"info: type \\x03, escape \\x1b[2J, \\xff, NUL-free \\x01\\x7f"}},
      {"tab\tcarriage return\r", {"info: tab\\x09carriage return\\x0d"}},
      {"back\\slash \\x03", {"info: back\\\\slash \\\\x03"}},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", {"info: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
      {"C1 \xc2\x9b, overlong \xc0\xaf, surrogate \xed\xa0\x80, cut \xe2\x82",
       {"info: C1 \\xc2\\x9b, overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80, cut \\xe2\\x82"}},
      {"line \xe2\x80\xa8record, paragraph \xe2\x80\xa9record, dash \xe2\x80\x93",
       {"info: line \\xe2\\x80\\xa8record, paragraph \\xe2\\x80\\xa9record, dash \xe2\x80\x93"}},
      {"last \xf4\x8f\xbf\xbf, above U+10FFFF \xf4\x90\x80\x80 \xf4\xbf\xbf\xbf",
       {"info: last \xf4\x8f\xbf\xbf, above U+10FFFF \\xf4\\x90\\x80\\x80 \\xf4\\xbf\\xbf\\xbf"}},
  };
  for (Sink sink : kEverySink) {
    for (const Case& c : cases) {
      std::vector<std::string> lines =
          logTo(sink, nullptr, [&] { Log::primary().info("%s", c.text.c_str()); });
      EXPECT_EQ(c.lines, lines) << sinkName(sink) << " " << testing::PrintToString(c.text);
    }
  }
}

TEST(Log, SyslogGetsOneRecordPerLine) {
  SyslogSocket socket(SyslogSocket::kListening);
  SyslogRecorder recorder(socket);
  unsetenv("QEL_LOG_FILE");
  SysLog::init("logtest");
  Log::primary().warning("first\nsecond\n");
  Log::primary().debug("alone");
  std::vector<std::string> expected = {"warning: first", "warning: | second", "debug: alone"};
  EXPECT_EQ(expected, g_records);
}

TEST(Log, WithoutASyslogDaemonTheLogGoesToStderr) {
  struct Case {
    SyslogSocket::State state;
    bool toSyslog;
  } cases[] = {
      {SyslogSocket::kListening, true},
      {SyslogSocket::kStale, false},
      {SyslogSocket::kMissing, false},
  };
  for (const Case& c : cases) {
    SyslogSocket socket(c.state);
    SyslogRecorder recorder(socket);
    StderrCapture capture;
    unsetenv("QEL_LOG_FILE");
    SysLog::init("logtest");
    Log::primary().critical("usage: holmd [ORB options] config-file");
    std::vector<std::string> wanted = {"critical: usage: holmd [ORB options] config-file"};
    std::vector<std::string> none;
    EXPECT_EQ(c.toSyslog ? wanted : none, g_records) << c.state;
    EXPECT_EQ(c.toSyslog ? none : wanted, withoutPrefix(capture.lines())) << c.state;
    EXPECT_EQ(!c.toSyslog, SysLog::writesToStderr()) << c.state;
  }
}

// A FIFO as the log file: the open never waits for a reader. Without one,
// the log goes to stderr after one line giving the reason; with one, every
// line reaches it whole, a line longer than the FIFO holds too: writes wait
// for the reader.
TEST(Log, AFifoLogFileIsOpenedWithoutWaiting) {
  char dir[] = "/tmp/qel_log_fifo.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string fifo = std::string(dir) + "/log";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  SyslogSocket socket(SyslogSocket::kListening);
  SyslogRecorder recorder(socket);
  setenv("QEL_LOG_FILE", fifo.c_str(), 1);
  {
    StderrCapture capture;
    qel_test::returnsWithoutWaiting([] { SysLog::init("logtest"); }, {fifo});
    Log::primary().info("to stderr");
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("logtest: can't open log file " + fifo +
                  ": No such device or address; logging to stderr",
              lines[0]);
    EXPECT_EQ(std::vector<std::string>{"info: to stderr"}, withoutPrefix({lines[1]}));
    EXPECT_TRUE(SysLog::writesToStderr());
  }

  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  qel_test::returnsWithoutWaiting([] { SysLog::init("logtest"); }, {fifo});
  EXPECT_FALSE(SysLog::writesToStderr());
  const std::string longText(16 * fcntl(reader, F_GETPIPE_SZ), 'x');
  std::atomic<bool> logged{false};
  std::thread writer([&] {
    Log::primary().info("%s", longText.c_str());
    logged = true;
  });
  // Reads until the line is in, or the writer gave up with part of it.
  std::string got;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(qel_test::kPatientMs);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const bool writerDone = logged.load();
    struct pollfd ready = {reader, POLLIN, 0};
    char buffer[65536];
    ssize_t n = poll(&ready, 1, 100) == 1 ? read(reader, buffer, sizeof buffer) : 0;
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (writerDone) {
      break;
    }
  }
  writer.join();
  setenv("QEL_LOG_FILE", "-", 1);
  SysLog::init("logtest");  // lets go of the FIFO
  close(reader);
  unlink(fifo.c_str());
  rmdir(dir);
  const size_t end = got.find('\n');
  ASSERT_NE(std::string::npos, end) << "only " << got.size() << " bytes of the line came";
  EXPECT_EQ(end + 1, got.size());
  const std::string severity = " info: ";
  const size_t text = got.find(severity) + severity.size();
  EXPECT_EQ(std::vector<std::string>{"info: "}, withoutPrefix({got.substr(0, text)}));
  EXPECT_TRUE(got.substr(text, end - text) == longText);
}

// The start of every line of this process's log: time, name and pid.
size_t prefixLength() {
  return std::string("2026-12-18 07:19:23.789 logtest[" + std::to_string(getpid()) + "] ").size();
}

std::string cannotWrite(const std::string& path, const std::string& reason) {
  return "logtest: can't write log file " + path + ": " + reason +
         "; log messages are lost until it can be written again";
}

std::string writtenAgain(const std::string& path, const std::string& lost) {
  return "logtest: log file " + path + " can be written again; " + lost + " lost";
}

// SIGPIPE ignored for the lifetime of the object, as the daemons have it.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ = {};
};

// A log file that no write reaches: stderr says so once, with the reason,
// and the program goes on.
TEST(Log, ALogThatCantBeWrittenIsReportedOnceOnStderrWithTheReason) {
  struct stat device;
  if (stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)) {
    GTEST_SKIP() << "no /dev/full here: an open would make a plain file there";
  }
  char dir[] = "/tmp/qel_log_fails.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string fifo = std::string(dir) + "/log";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  IgnoreSigpipe ignore;
  struct Case {
    std::string path;
    bool readerLeaves;  // a FIFO whose reader went away after the open
    std::string reason;
  } cases[] = {
      {"/dev/full", false, "No space left on device"},
      {fifo, true, "Broken pipe"},
  };
  for (const Case& c : cases) {
    int reader = c.readerLeaves ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    StderrCapture capture;
    setenv("QEL_LOG_FILE", c.path.c_str(), 1);
    SysLog::init("logtest");
    if (reader >= 0) close(reader);
    for (int i = 0; i < 3; ++i) Log::primary().error("Invalid input image /tmp/in%d.tif", i);
    setenv("QEL_LOG_FILE", "-", 1);
    SysLog::init("logtest");  // lets go of the file
    EXPECT_EQ(std::vector<std::string>{cannotWrite(c.path, c.reason)}, capture.lines()) << c.path;
  }
  unlink(fifo.c_str());
  rmdir(dir);
}

// A file that fills up in the middle of a message (the file size limit
// stands for a full disk), then has room again: the message cut short ends
// its line, the first line written again counts the messages lost, and
// stderr says when the failures started and ended; when the log is stderr
// itself, only the log says so.
TEST(Log, AfterFailedWritesTheLogCountsTheLostMessagesOnANewLine) {
  const std::string longText = "first " + std::string(2000, 'x');
  for (Sink sink : {Sink::kFile, Sink::kStderr}) {
    StderrCapture capture;
    char path[] = "/tmp/qel_log_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string log = sink == Sink::kFile ? path : capture.path();
    setenv("QEL_LOG_FILE", sink == Sink::kFile ? path : "-", 1);
    SysLog::init("logtest");
    Log::primary().info("%s", longText.c_str());
    struct stat status;
    ASSERT_EQ(0, stat(log.c_str(), &status));
    {
      qel_test::FileSizeLimit full(static_cast<size_t>(status.st_size) + prefixLength() +
                                   strlen("info: second"));
      ASSERT_TRUE(full.ok());
      Log::primary().info("second, cut short");
      Log::primary().info("third");
      Log::primary().warning("fourth");
    }
    Log::primary().info("room again");
    setenv("QEL_LOG_FILE", "-", 1);
    SysLog::init("logtest");  // lets go of the file
    std::vector<std::string> expected = {
        "info: " + longText, "info: second",
        "error: 3 log messages before this one were lost: File too large", "info: room again"};
    EXPECT_EQ(expected, withoutPrefix(linesOf(log))) << sinkName(sink);
    if (sink == Sink::kFile) {
      std::vector<std::string> notices = {cannotWrite(path, "File too large"),
                                          writtenAgain(path, "3 log messages")};
      EXPECT_EQ(notices, capture.lines());
    }
    unlink(path);
  }
}

// One step of a scripted write: fails with `error`, or writes at most
// `most` bytes (0: returns 0 without writing).
struct WriteStep {
  int error;
  size_t most;
};
std::vector<WriteStep> g_script;

// Takes the next step of g_script; writes as write(2) once it is used up.
ssize_t scriptedWrite(int fd, const void* data, size_t size) {
  if (g_script.empty()) return write(fd, data, size);
  WriteStep step = g_script.front();
  g_script.erase(g_script.begin());
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  return step.most == 0 ? 0 : write(fd, data, std::min(size, step.most));
}

// Writes the file's bytes through scriptedWrite for the lifetime of the
// object.
class ScriptedWrites {
 public:
  explicit ScriptedWrites(std::vector<WriteStep> script)
      : previous_(setLogFileWriter(scriptedWrite)) {
    g_script = std::move(script);
  }
  ~ScriptedWrites() {
    setLogFileWriter(previous_);
    g_script.clear();
  }

 private:
  LogFileWriter previous_;
};

// Writes that are interrupted, not ready or short go on until the message
// is out; one that fails loses the message, and one cut short is ended with
// a newline at once when the next write works.
TEST(Log, AWriteGoesOnUntilTheMessageIsOutOrAFailureLosesIt) {
  const size_t cut = prefixLength() + strlen("info: fi");
  struct Case {
    const char* what;
    std::vector<WriteStep> script;  // for the first message's writes
    std::vector<std::string> lines;
    std::string reason;  // of the notices on stderr; none when empty
  } cases[] = {
      {"interrupted", {{EINTR, 0}, {EINTR, 0}}, {"info: first", "info: second"}, ""},
      {"not ready", {{EAGAIN, 0}}, {"info: first", "info: second"}, ""},
      {"short", {{0, 5}, {0, 7}}, {"info: first", "info: second"}, ""},
      {"an I/O error",
       {{EIO, 0}},
       {"error: 1 log message before this one was lost: Input/output error", "info: second"},
       "Input/output error"},
      {"cut, then an I/O error",
       {{0, cut}, {EIO, 0}},
       {"info: fi", "error: 1 log message before this one was lost: Input/output error",
        "info: second"},
       "Input/output error"},
      {"nothing written",
       {{0, 0}},
       {"error: 1 log message before this one was lost: a write wrote nothing", "info: second"},
       "a write wrote nothing"},
  };
  for (const Case& c : cases) {
    char path[] = "/tmp/qel_log_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    StderrCapture capture;
    setenv("QEL_LOG_FILE", path, 1);
    SysLog::init("logtest");
    {
      ScriptedWrites writes(c.script);
      Log::primary().info("first");
    }
    Log::primary().info("second");
    setenv("QEL_LOG_FILE", "-", 1);
    SysLog::init("logtest");  // lets go of the file
    EXPECT_EQ(c.lines, withoutPrefix(linesOf(path))) << c.what;
    std::vector<std::string> notices;
    if (!c.reason.empty()) {
      notices = {cannotWrite(path, c.reason), writtenAgain(path, "1 log message")};
    }
    EXPECT_EQ(notices, capture.lines()) << c.what;
    unlink(path);
  }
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
  for (Sink sink : {Sink::kFile, Sink::kSyslog}) {
    for (const Case& c : cases) {
      std::vector<std::string> complaints;
      std::vector<std::string> lines = logTo(sink, c.level, [] {
        Log::primary().critical("m");
        Log::primary().error("m");
        Log::primary().warning("m");
        Log::primary().info("m");
        Log::primary().debug("m");
      }, &complaints);
      std::vector<std::string> severities;
      for (const std::string& line : lines) severities.push_back(line.substr(0, line.find(": m")));
      std::string where = std::string(sinkName(sink)) + " " + (c.level != nullptr ? c.level : "(unset)");
      EXPECT_EQ(c.severities, severities) << where;
      bool warned = complaints.size() == 1 &&
                    complaints[0].find("unknown QEL_LOG_LEVEL \"verbose\"") != std::string::npos;
      EXPECT_EQ(c.warned, warned) << where;
      if (!c.warned) {
        EXPECT_TRUE(complaints.empty()) << where;
      }
    }
  }
}

}  // namespace
}  // namespace qel_util
