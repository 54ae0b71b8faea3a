// The process logger.
//
// Log::primary() is usable from any thread; each call writes one whole
// message. By default messages go to syslog. The environment variable
// QEL_LOG_FILE, read by SysLog::init(), sends them instead to a file
// (appended) or, when it is "-", to stderr, each line as
//   2026-12-17 12:00:00.123 <ident>[<pid>] <severity>: <message>
// Without QEL_LOG_FILE and with no syslog daemon listening on /dev/log
// (containers), the lines go to stderr as with "-" rather than being lost.
//
// No text inside a message can pass for a line of a record of its own:
// - a message of several lines (a Python traceback, say) becomes that many
//   lines, each with the full prefix; every line after the first starts
//   with "| " where the message text starts (in syslog, each line is a
//   record, and those after the first start with "| "). A first line never
//   starts with a raw '|'.
// - control bytes, bytes that are not UTF-8, C1 controls and the backslash
//   itself are written as \xHH (the backslash as \\) in every destination.
// QEL_LOG_LEVEL (critical, error, warning, info or debug; any case) names
// the least severe messages written, to syslog as to a file; unset means
// every message, and an unknown name is reported on stderr and also means
// every message. Tests replace the destination with setSink().
//
// A write to a log file or stderr that fails (a full disk, a reader that
// went away, an I/O error) loses that message but never the program's run:
// - stderr gets one line saying so, with the reason, when the failures
//   start, and one with the number of messages lost once a write works
//   again; the log gets, before the first message written again, an error
//   line with that number and the reason. When the log is stderr itself,
//   only that line in the log is written.
// - a message cut short by a failed write is ended with a newline as soon
//   as a write works, so the next one starts on a line of its own.
#ifndef QEL_UTIL_LOG_H_
#define QEL_UTIL_LOG_H_

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <string>

#define QEL_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((__format__(__printf__, fmt_index, first_arg)))

namespace qel_util {

enum class Severity { kCritical = 0, kError, kWarning, kInfo, kDebug };

// "critical", "error", "warning", "info", "debug".
const char* severityName(Severity severity);

// Where formatted lines go. Implementations must be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() {}
  virtual void write(Severity severity, const std::string& message) = 0;
  // False when lines of `severity` would be dropped: the logger then does
  // not format them.
  virtual bool accepts(Severity /*severity*/) const { return true; }
};

// The call that hands one line to syslog: syslog(3) unless a test replaced
// it. Null restores syslog(3); returns the writer installed before.
typedef void (*SyslogWriter)(int priority, const char* line);
SyslogWriter setSyslogWriter(SyslogWriter writer);

// The call that writes a log file's (or stderr's) bytes: write(2) unless a
// test replaced it, with write(2)'s contract. Null restores write(2);
// returns the writer installed before.
typedef ssize_t (*LogFileWriter)(int fd, const void* data, size_t size);
LogFileWriter setLogFileWriter(LogFileWriter writer);

// The socket on which a syslog daemon listens: /dev/log unless a test named
// another (null restores /dev/log). SysLog::init() chooses syslog only when
// something accepts a connection there; syslog(3) itself still writes to
// /dev/log.
void setSyslogSocket(const char* path);

class Log {
 public:
  // The process's logger. Never null; belongs to the library.
  static Log& primary();

  void critical(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
  void error(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
  void warning(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
  void info(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
  void debug(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
  void log(Severity severity, const char* format, va_list args) QEL_PRINTF_FORMAT(3, 0);

  // Sends every later line to `sink` (not owned; it must outlive its use).
  // Null restores the destination chosen by SysLog::init(). Returns the sink
  // that was installed before.
  LogSink* setSink(LogSink* sink);

 private:
  Log() = default;
};

class SysLog {
 public:
  // First call of every main. `ident` names the program in each line
  // (default: the executable's name). Reads QEL_LOG_FILE and QEL_LOG_LEVEL;
  // a later call points the log at what they say then.
  static void init(const char* ident = nullptr);
  // True when init() sent the log to stderr (QEL_LOG_FILE=-, a log file
  // that could not be opened, or no syslog daemon).
  static bool writesToStderr();
};

}  // namespace qel_util

#endif  // QEL_UTIL_LOG_H_
