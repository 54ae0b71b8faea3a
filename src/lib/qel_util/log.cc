#include "qel_util/log.h"

#include <stdio.h>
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

class SyslogSink : public LogSink {
 public:
  void write(Severity severity, const std::string& message) override {
    syslog(syslogPriority(severity), "%s", message.c_str());
  }
};

// Writes whole lines to a stream; a lock keeps lines from interleaving.
class StreamSink : public LogSink {
 public:
  StreamSink(FILE* stream, std::string ident) : stream_(stream), ident_(std::move(ident)) {}

  void write(Severity severity, const std::string& message) override {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One line per message: a message's own trailing newline (syslog ignores
    // it) would leave an empty line.
    size_t length = message.size();
    while (length > 0 && message[length - 1] == '\n') --length;
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(stream_, "%s.%03d %s[%d] %s: %.*s\n", stamp, static_cast<int>(now.tv_usec / 1000),
            ident_.c_str(), static_cast<int>(getpid()), severityName(severity),
            static_cast<int>(length), message.c_str());
    fflush(stream_);
  }

 private:
  std::mutex mutex_;
  FILE* stream_;
  std::string ident_;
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
  LogSink* sink = g_overrideSink.load(std::memory_order_acquire);
  if (sink == nullptr) sink = g_defaultSink.load(std::memory_order_acquire);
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

void SysLog::init(const char* ident) {
  static std::string name;  // openlog keeps the pointer
  name = ident != nullptr ? ident : programName();
  const char* target = getenv("QEL_LOG_FILE");
  if (target == nullptr || target[0] == '\0') {
    openlog(name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    g_defaultSink.store(&g_syslogSink);
    return;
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
  static StreamSink* sink = nullptr;
  if (sink == nullptr) sink = new StreamSink(stream, name);
  g_defaultSink.store(sink);
}

}  // namespace qel_util
