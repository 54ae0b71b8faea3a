#include "qel_util/log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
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
// and in a file they would leave empty lines), and whether it is the first.
// An empty message is one empty line.
template <typename Each>
void forEachLine(const std::string& message, Each each) {
  size_t length = message.size();
  while (length > 0 && message[length - 1] == '\n') --length;
  size_t start = 0;
  for (;;) {
    size_t end = message.find('\n', start);
    if (end == std::string::npos || end > length) end = length;
    each(message.data() + start, end - start, start == 0);
    if (end >= length) break;
    start = end + 1;
  }
}

// True for the three bytes of U+2028 LINE SEPARATOR or U+2029 PARAGRAPH
// SEPARATOR at text[0]: readers that split on Unicode line breaks would
// start a new record there.
bool isUnicodeLineBreak(const unsigned char* text) {
  return text[0] == 0xE2 && text[1] == 0x80 && (text[2] == 0xA8 || text[2] == 0xA9);
}

// The length of the well-formed UTF-8 sequence at text[0] (of `length`
// bytes at most) that is neither ASCII, a C1 control nor a Unicode line
// break; 0 when there is none.
size_t printableUtf8Length(const unsigned char* text, size_t length) {
  unsigned char lead = text[0];
  size_t size;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080..U+009F are the C1 controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (length < size || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < size; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  if (size == 3 && isUnicodeLineBreak(text)) return 0;
  return size;
}

// Marks the lines of a message after its first, where the message text
// starts; a first line never starts with it.
const char kContinuation = '|';

// Appends `byte` as \xHH.
void appendHex(std::string* out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 0xF];
}

// What a log line shows of one physical line of a message: control bytes,
// bytes that are not part of printable UTF-8 and the backslash as \xHH
// (the backslash as \\), so that the text can neither end the line nor
// drive a terminal; a line after the first opens with "| ", and a leading
// '|' of the first is escaped, so that no text can pass for a line of its
// own record.
std::string lineText(const char* text, size_t length, bool first) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  out.reserve(length + 2);
  size_t i = 0;
  if (!first) {
    out += kContinuation;
    if (length > 0) out += ' ';
  } else if (length > 0 && bytes[0] == kContinuation) {
    appendHex(&out, bytes[0]);
    i = 1;
  }
  while (i < length) {
    unsigned char byte = bytes[i];
    if (byte == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    size_t size = printableUtf8Length(bytes + i, length - i);
    if (size > 0) {
      out.append(text + i, size);
      i += size;
      continue;
    }
    appendHex(&out, byte);
    ++i;
  }
  return out;
}

// Lines less severe than a threshold are dropped before they are formatted.
class Threshold {
 public:
  void set(Severity least) { least_.store(static_cast<int>(least), std::memory_order_relaxed); }
  bool accepts(Severity severity) const {
    return static_cast<int>(severity) <= least_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int> least_{static_cast<int>(Severity::kDebug)};
};

void realSyslog(int priority, const char* line) { syslog(priority, "%s", line); }

std::atomic<SyslogWriter> g_syslogWriter{realSyslog};

// One syslog record per physical line, so each carries the tag and priority.
class SyslogSink : public LogSink {
 public:
  void setThreshold(Severity least) { threshold_.set(least); }

  bool accepts(Severity severity) const override { return threshold_.accepts(severity); }

  void write(Severity severity, const std::string& message) override {
    if (!accepts(severity)) return;
    int priority = syslogPriority(severity);
    SyslogWriter writer = g_syslogWriter.load();
    std::lock_guard<std::mutex> lock(mutex_);  // a message's lines stay together
    forEachLine(message, [&](const char* text, size_t length, bool first) {
      writer(priority, lineText(text, length, first).c_str());
    });
  }

 private:
  std::mutex mutex_;
  Threshold threshold_;
};

ssize_t realWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

std::atomic<LogFileWriter> g_logFileWriter{realWrite};

// What writeAll() returns for a write that wrote nothing and gave no error.
const int kNothingWritten = -1;

std::string failureText(int error) {
  if (error == kNothingWritten) return "a write wrote nothing";
  char text[256];
  return strerror_r(error, text, sizeof text);  // GNU: the text, maybe not in `text`
}

// Writes `size` bytes of `data` to `fd` with `writer`, going on after a
// short write, a signal (EINTR) or a descriptor that is not ready (EAGAIN:
// stderr may be non-blocking). Returns 0 when all went out, otherwise the
// errno of the write that failed (or kNothingWritten); `*done` counts the
// bytes that went out either way.
int writeAll(LogFileWriter writer, int fd, const char* data, size_t size, size_t* done) {
  *done = 0;
  while (*done < size) {
    ssize_t n = writer(fd, data + *done, size - *done);
    if (n > 0) {
      *done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return kNothingWritten;
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return error;
    struct pollfd ready = {fd, POLLOUT, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return error;
  }
  return 0;
}

// Writes `text` to stderr, ignoring failures: it only reports on the log.
void tellStderr(const std::string& text) {
  size_t done;
  writeAll(realWrite, STDERR_FILENO, text.data(), text.size(), &done);
}

// True when `a` and `b` are open on the same file.
bool sameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::string countOfMessages(size_t count) {
  return std::to_string(count) + (count == 1 ? " log message" : " log messages");
}

// Writes records to a descriptor, each physical line of a message with the
// time, the program's name and pid and the severity, a message in one write
// under a lock so that messages never interleave. A message that can't be
// written is counted and lost (see log.h for what is reported and where).
class StreamSink : public LogSink {
 public:
  // Points the sink at `fd` (closing a previous file of its own), the file
  // `path` or stderr.
  void retarget(int fd, const std::string& path, const std::string& ident, Severity threshold) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd != fd_) {
      if (fd_ >= 0 && fd_ != STDERR_FILENO) close(fd_);
      fd_ = fd;
      lost_ = 0;
      torn_ = false;
    }
    path_ = path;
    ident_ = ident;
    // A log file that is stderr's file gets no reports on stderr either.
    isStderr_ = fd == STDERR_FILENO || sameFile(fd, STDERR_FILENO);
    threshold_.set(threshold);
  }

  bool accepts(Severity severity) const override { return threshold_.accepts(severity); }

  void write(Severity severity, const std::string& message) override {
    if (!accepts(severity)) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis[8];
    snprintf(millis, sizeof millis, ".%03d ", static_cast<int>(now.tv_usec / 1000));
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    const std::string prefix = std::string(stamp) + millis + ident_ + "[" +
                               std::to_string(static_cast<int>(getpid())) + "] ";
    if (lost_ > 0) {
      const std::string lost = countOfMessages(lost_);
      const std::string gap = lost + " before this one " + (lost_ == 1 ? "was" : "were") +
                              " lost: " + failure_;
      if (put(record(prefix, Severity::kError, gap)) != 0) {
        ++lost_;
        return;
      }
      if (!isStderr_) {
        tellStderr(ident_ + ": log file " + path_ + " can be written again; " + lost + " lost\n");
      }
      lost_ = 0;
    }
    int error = put(record(prefix, severity, message));
    if (error == 0) return;
    if (lost_ == 0) {
      failure_ = failureText(error);
      if (!isStderr_) {
        tellStderr(ident_ + ": can't write log file " + path_ + ": " + failure_ +
                   "; log messages are lost until it can be written again\n");
      }
    }
    ++lost_;
  }

 private:
  // The lines of `message`, each with `prefix` and the severity.
  static std::string record(const std::string& prefix, Severity severity,
                            const std::string& message) {
    std::string out;
    forEachLine(message, [&](const char* text, size_t length, bool first) {
      out += prefix;
      out += severityName(severity);
      out += ": ";
      out += lineText(text, length, first);
      out += '\n';
    });
    return out;
  }

  // Writes `text` whole, on a line of its own: after the newline that ends
  // a record cut short before. On failure, ends what went out of `text`
  // with a newline if a write still works. Returns 0 or the failure, as
  // writeAll() does.
  int put(const std::string& text) {
    LogFileWriter writer = g_logFileWriter.load();
    const std::string data = torn_ ? "\n" + text : text;
    size_t done = 0;
    int error = writeAll(writer, fd_, data.data(), data.size(), &done);
    if (done > 0) torn_ = data[done - 1] != '\n';
    if (error != 0 && torn_ && writeAll(writer, fd_, "\n", 1, &done) == 0) torn_ = false;
    return error;
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
  std::string ident_;
  bool isStderr_ = false;
  Threshold threshold_;
  size_t lost_ = 0;       // messages lost since the last write that worked
  std::string failure_;   // why the first of them was lost
  bool torn_ = false;     // the last write ended inside a line
};

SyslogSink g_syslogSink;
std::atomic<LogSink*> g_defaultSink{&g_syslogSink};
std::atomic<LogSink*> g_overrideSink{nullptr};
std::atomic<bool> g_toStderr{false};

const char kDefaultSyslogSocket[] = "/dev/log";
std::mutex g_syslogSocketMutex;
std::string g_syslogSocket = kDefaultSyslogSocket;

// True when a syslog daemon accepts connections on `path`. glibc's syslog(3)
// drops every line without a word when none does (containers have no
// /dev/log, and a socket file can outlive its daemon).
bool syslogDaemonListens(const std::string& path) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {  // syslog(3) tries both
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int result = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    int error = errno;
    close(fd);
    if (result == 0) return true;
    if (error != EPROTOTYPE) return false;
  }
  return false;
}

// Opens the log file `path` for appending, creating it if missing, without
// waiting: a FIFO that no one reads yet fails at once (ENXIO) instead of
// holding the program before its first line. Once it is open, writes wait
// as they do on any file, so a reader that lags holds the writer back
// rather than losing lines. -1, with errno set, when it can't be opened.
int openLogFile(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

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

LogFileWriter setLogFileWriter(LogFileWriter writer) {
  return g_logFileWriter.exchange(writer != nullptr ? writer : realWrite);
}

SyslogWriter setSyslogWriter(SyslogWriter writer) {
  return g_syslogWriter.exchange(writer != nullptr ? writer : realSyslog);
}

void setSyslogSocket(const char* path) {
  std::lock_guard<std::mutex> lock(g_syslogSocketMutex);
  g_syslogSocket = path != nullptr ? path : kDefaultSyslogSocket;
}

void SysLog::init(const char* ident) {
  static std::string name;  // openlog keeps the pointer
  name = ident != nullptr ? ident : programName();
  Severity threshold = Severity::kDebug;
  const char* level = getenv("QEL_LOG_LEVEL");
  if (level != nullptr && level[0] != '\0' && !parseSeverity(level, &threshold)) {
    fprintf(stderr,
            "%s: unknown QEL_LOG_LEVEL \"%s\" (critical, error, warning, info or debug); "
            "writing every line\n",
            name.c_str(), level);
  }
  const char* target = getenv("QEL_LOG_FILE");
  bool toFile = target != nullptr && target[0] != '\0';
  std::string socketPath;
  {
    std::lock_guard<std::mutex> lock(g_syslogSocketMutex);
    socketPath = g_syslogSocket;
  }
  if (!toFile && syslogDaemonListens(socketPath)) {
    openlog(name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    g_syslogSink.setThreshold(threshold);
    g_defaultSink.store(&g_syslogSink);
    g_toStderr.store(false);
    return;
  }
  int fd = STDERR_FILENO;
  if (toFile && strcmp(target, "-") != 0) {
    fd = openLogFile(target);
    if (fd < 0) {
      fprintf(stderr, "%s: can't open log file %s: %s; logging to stderr\n", name.c_str(), target,
              strerror(errno));
      fd = STDERR_FILENO;
    }
  }
  // Lives until the process ends: other threads may log during exit.
  static StreamSink* sink = new StreamSink;
  sink->retarget(fd, fd == STDERR_FILENO ? "-" : target, name, threshold);
  g_defaultSink.store(sink);
  g_toStderr.store(fd == STDERR_FILENO);
}

bool SysLog::writesToStderr() { return g_toStderr.load(); }

}  // namespace qel_util
