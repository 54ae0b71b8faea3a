// The process logger.
//
// Log::primary() is usable from any thread; each call writes one whole line.
// By default lines go to syslog. The environment variable QEL_LOG_FILE, read
// by SysLog::init(), sends them instead to a file (appended) or, when it is
// "-", to stderr, each line as
//   2026-12-17 12:00:00.123 <ident>[<pid>] <severity>: <message>
// A message of several lines (a Python traceback, say) becomes that many
// lines, each with the full prefix; in syslog, that many records. There,
// QEL_LOG_LEVEL (critical, error, warning, info or debug; any case) names the
// least severe lines written; unset means every line, and an unknown name is
// reported on stderr and also means every line. Syslog filters by its own
// configuration. Tests replace the destination with setSink().
#ifndef QEL_UTIL_LOG_H_
#define QEL_UTIL_LOG_H_

#include <cstdarg>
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
};

}  // namespace qel_util

#endif  // QEL_UTIL_LOG_H_
