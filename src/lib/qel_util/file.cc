#include "qel_util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qel_util {

namespace {

int retryOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

File::File() : fd_(-1) {}

File::File(const std::string& path) : path_(path), fd_(-1) {}

File::~File() { close(); }

void File::setTarget(const std::string& path) { path_ = path; }

bool File::open(bool write, bool append) {
  if (fd_ >= 0) return false;
  int flags = O_CLOEXEC;
  if (!write) {
    flags |= O_RDONLY;
  } else {
    flags |= O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  }
  fd_ = retryOpen(path_.c_str(), flags, 0644);
  return fd_ >= 0;
}

bool File::openExclusive() {
  if (fd_ >= 0) return false;
  fd_ = retryOpen(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

bool File::write(const void* data, size_t length, size_t& written) {
  written = 0;
  if (fd_ < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd_, data, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  written = static_cast<size_t>(n);
  return true;
}

bool File::writeAll(const void* data, size_t length) {
  return fd_ >= 0 && writeFully(fd_, data, length);
}

bool File::read(void* data, size_t length, size_t& got) {
  got = 0;
  if (fd_ < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd_, data, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  got = static_cast<size_t>(n);
  return true;
}

bool File::flush() { return fd_ >= 0; }

bool File::sync() { return fd_ >= 0 && fdatasync(fd_) == 0; }

bool File::truncate(off_t length) { return fd_ >= 0 && ftruncate(fd_, length) == 0; }

bool File::close() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  fd_ = -1;
  // On Linux the descriptor is gone even when close reports EINTR.
  return rc == 0 || errno == EINTR;
}

long long File::size() const {
  struct stat st;
  if (fd_ >= 0 ? fstat(fd_, &st) != 0 : stat(path_.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool File::exists() const {
  struct stat st;
  return lstat(path_.c_str(), &st) == 0;
}

bool File::remove() { return ::unlink(path_.c_str()) == 0; }

bool File::rename(const std::string& path) {
  if (::rename(path_.c_str(), path.c_str()) != 0) return false;
  path_ = path;
  return true;
}

bool File::moveTo(const std::string& path) {
  if (::rename(path_.c_str(), path.c_str()) == 0) {
    path_ = path;
    return true;
  }
  if (errno != EXDEV) return false;
  // Across filesystems: copy to a temporary name beside the destination,
  // sync it, rename it into place, then remove the source.
  std::string temp = path + ".moving";
  if (!copyTo(temp)) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  ::unlink(path_.c_str());
  path_ = path;
  return true;
}

bool File::copyTo(const std::string& path) const {
  int in = retryOpen(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return false;
  int out = retryOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!writeFully(out, buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (ok && fdatasync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

bool writeFully(int fd, const void* data, size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, next, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // Nothing taken and no error: report it rather than spin.
      errno = EIO;
      return false;
    }
    next += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool syncParentDirectory(const std::string& path) {
  int fd = retryOpen(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qel_util
