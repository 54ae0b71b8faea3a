#include "qel_util/log.h"

#include <errno.h>
#include <stdio.h>
#include <strings.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qel_util {

namespace {

int syslogPriority(Severity severity) {
  switch (severity) {
    case Severity::kCritical: return LOG_CRIT;
    case Severity::kError: return LOG_ERR;
    case Severity::kWarning: return LOG_WARNING;
    case Severity::kInfo: return LOG_INFO;
    case Severity::kDebug: return LOG_DEBUG;
  }
  return LOG_INFO;
}

// Calls `each` with every physical line of `message`: the text between
// newlines, without the message's own trailing newlines (syslog ignores them
// and in a file they would leave empty lines). An empty message is one empty
// line.
template <typename Each>
void forEachLine(const std::string& message, Each each) {
  size_t length = message.size();
  while (length > 0 && message[length - 1] == '\n') --length;
  size_t start = 0;
  for (;;) {
    size_t end = message.find('\n', start);
    if (end == std::string::npos || end > length) end = length;
    each(message.data() + start, static_cast<int>(end - start));
    if (end >= length) break;
    start = end + 1;
  }
}

void realSyslog(int priority, const char* line) { syslog(priority, "%s", line); }

std::atomic<SyslogWriter> g_syslogWriter{realSyslog};

// One syslog record per physical line, so each carries the tag and priority.
class SyslogSink : public LogSink {
 public:
  void write(Severity severity, const std::string& message) override {
    int priority = syslogPriority(severity);
    SyslogWriter writer = g_syslogWriter.load();
    std::lock_guard<std::mutex> lock(mutex_);  // a message's lines stay together
    forEachLine(message, [&](const char* text, int length) {
      writer(priority, std::string(text, static_cast<size_t>(length)).c_str());
    });
  }

 private:
  std::mutex mutex_;
};

// Writes lines to a stream, each physical line with the time, the program's
// name and pid and the severity; a lock keeps messages from interleaving.
// Lines less severe than the threshold are dropped before they are formatted.
class StreamSink : public LogSink {
 public:
  // Points the sink at `stream` (closing a previous file of its own).
  void retarget(FILE* stream, const std::string& ident, Severity threshold) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_ != nullptr && stream_ != stderr && stream_ != stream) fclose(stream_);
    stream_ = stream;
    ident_ = ident;
    threshold_.store(static_cast<int>(threshold), std::memory_order_relaxed);
  }

  bool accepts(Severity severity) const override {
    return static_cast<int>(severity) <= threshold_.load(std::memory_order_relaxed);
  }

  void write(Severity severity, const std::string& message) override {
    if (!accepts(severity)) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    int millis = static_cast<int>(now.tv_usec / 1000);
    int pid = static_cast<int>(getpid());
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_ == nullptr) return;
    forEachLine(message, [&](const char* text, int length) {
      fprintf(stream_, "%s.%03d %s[%d] %s: %.*s\n", stamp, millis, ident_.c_str(), pid,
              severityName(severity), length, text);
    });
    fflush(stream_);
  }

 private:
  std::mutex mutex_;
  FILE* stream_ = nullptr;
  std::string ident_;
  std::atomic<int> threshold_{static_cast<int>(Severity::kDebug)};
};

SyslogSink g_syslogSink;
std::atomic<LogSink*> g_defaultSink{&g_syslogSink};
std::atomic<LogSink*> g_overrideSink{nullptr};

std::string programName() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "qel";
  path[n] = '\0';
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

const char* severityName(Severity severity) {
  switch (severity) {
    case Severity::kCritical: return "critical";
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kInfo: return "info";
    case Severity::kDebug: return "debug";
  }
  return "info";
}

Log& Log::primary() {
  static Log log;
  return log;
}

void Log::log(Severity severity, const char* format, va_list args) {
  LogSink* sink = g_overrideSink.load(std::memory_order_acquire);
  if (sink == nullptr) sink = g_defaultSink.load(std::memory_order_acquire);
  if (!sink->accepts(severity)) return;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string message;
  if (needed < 0) {
    message = format;
  } else if (static_cast<size_t>(needed) < sizeof small) {
    message.assign(small, needed);
  } else {
    std::vector<char> big(needed + 1);
    vsnprintf(big.data(), big.size(), format, args);
    message.assign(big.data(), needed);
  }
  sink->write(severity, message);
}

#define QEL_LOG_AT(name, severity)            \
  void Log::name(const char* format, ...) {   \
    va_list args;                             \
    va_start(args, format);                   \
    log(severity, format, args);              \
    va_end(args);                             \
  }
QEL_LOG_AT(critical, Severity::kCritical)
QEL_LOG_AT(error, Severity::kError)
QEL_LOG_AT(warning, Severity::kWarning)
QEL_LOG_AT(info, Severity::kInfo)
QEL_LOG_AT(debug, Severity::kDebug)
#undef QEL_LOG_AT

LogSink* Log::setSink(LogSink* sink) { return g_overrideSink.exchange(sink); }

namespace {

// Sets `severity` from its name ("debug", ...; any case). False when the
// name is unknown.
bool parseSeverity(const char* name, Severity* severity) {
  static const Severity kAll[] = {Severity::kCritical, Severity::kError, Severity::kWarning,
                                  Severity::kInfo, Severity::kDebug};
  if (name == nullptr) return false;
  for (Severity candidate : kAll) {
    if (strcasecmp(name, severityName(candidate)) == 0) {
      *severity = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

SyslogWriter setSyslogWriter(SyslogWriter writer) {
  return g_syslogWriter.exchange(writer != nullptr ? writer : realSyslog);
}

void SysLog::init(const char* ident) {
  static std::string name;  // openlog keeps the pointer
  name = ident != nullptr ? ident : programName();
  const char* target = getenv("QEL_LOG_FILE");
  if (target == nullptr || target[0] == '\0') {
    openlog(name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    g_defaultSink.store(&g_syslogSink);
    return;
  }
  Severity threshold = Severity::kDebug;
  const char* level = getenv("QEL_LOG_LEVEL");
  if (level != nullptr && level[0] != '\0' && !parseSeverity(level, &threshold)) {
    fprintf(stderr,
            "%s: unknown QEL_LOG_LEVEL \"%s\" (critical, error, warning, info or debug); "
            "writing every line\n",
            name.c_str(), level);
  }
  FILE* stream = stderr;
  if (strcmp(target, "-") != 0) {
    stream = fopen(target, "ae");
    if (stream == nullptr) {
      fprintf(stderr, "%s: can't open log file %s: %s; logging to stderr\n", name.c_str(), target,
              strerror(errno));
      stream = stderr;
    }
  }
  // Lives until the process ends: other threads may log during exit.
  static StreamSink* sink = new StreamSink;
  sink->retarget(stream, name, threshold);
  g_defaultSink.store(sink);
}

}  // namespace qel_util
