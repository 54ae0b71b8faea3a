#include "qel_util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "qel_util/log.h"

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

// Creates a new, empty file with a name no one else holds in the folder of
// `path` (O_CREAT|O_EXCL|O_NOFOLLOW: an existing name or a planted link is
// never used). Returns the descriptor and the name in `name`, or -1.
int createUniqueBeside(const std::string& path, std::string* name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // "<path>.moving.XXXXXX", or a short name in the same folder when the
  // destination's own name leaves no room for the suffix.
  std::string bases[] = {path + ".moving.", parentOf(path) + "/.moving."};
  for (const std::string& base : bases) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[6];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(::random());
      }
      std::string candidate = base;
      for (unsigned char byte : random) candidate += kLetters[byte % (sizeof kLetters - 1)];
      int fd = FileIo::current().create(candidate.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        *name = candidate;
        return fd;
      }
      if (errno == ENAMETOOLONG) break;
      if (errno != EEXIST) return -1;
    }
  }
  return -1;
}

// The installed FileIo; null for the system's.
std::atomic<FileIo*> installedIo{nullptr};

// Gives `fd` the owner and group, or only the group where the owner can't
// be given away (the caller is not root but belongs to the group). True
// when either was set.
bool keepOwnerAndGroup(int fd, uid_t owner, gid_t group) {
  return fchown(fd, owner, group) == 0 || fchown(fd, static_cast<uid_t>(-1), group) == 0;
}

// Gives the new file `out` the owner, group and permission bits of the
// file it replaces, as far as the caller may set them: root keeps both,
// others keep the group when they belong to it. A set-user-id bit is kept
// only with the owner and a set-group-id bit only with the group, so the
// copy never runs with rights the replaced file did not give. Sets `mode`
// to the permission bits given.
bool takeOverAttributes(int out, const struct stat& replaced, mode_t* mode) {
  // What could not be kept shows in the owner and group checked below.
  keepOwnerAndGroup(out, replaced.st_uid, replaced.st_gid);
  struct stat now;
  if (fstat(out, &now) != 0) return false;
  *mode = replaced.st_mode & 07777;
  if (now.st_uid != replaced.st_uid) *mode &= ~S_ISUID;
  if (now.st_gid != replaced.st_gid) *mode &= ~S_ISGID;
  return fchmod(out, *mode) == 0;
}

// Copies everything from `in` to a new file of our own beside `path` (never
// a name someone else holds or a link someone planted), syncs it and
// renames it over `path`, so that `path` holds either its old contents or
// the whole copy, also after a crash. Every failure removes that file again.
// With `replaced`, the copy takes over that file's owner, group and
// permission bits (takeOverAttributes); else it keeps the caller's owner
// and group and the 0644 (less the umask) it was created with.
bool copyInto(int in, const std::string& path, const struct stat* replaced) {
  std::string temp;
  int out = createUniqueBeside(path, &temp);
  if (out < 0) return false;
  mode_t mode = 0;
  bool ok = (replaced == nullptr || takeOverAttributes(out, *replaced, &mode)) &&
            copyAndSync(in, out);
  // Writing clears the set-id bits of a file written without root's rights:
  // they are given back once the data is in.
  if (ok && (mode & (S_ISUID | S_ISGID)) != 0) ok = fchmod(out, mode) == 0;
  if (::close(out) != 0) ok = false;
  if (!ok || FileIo::current().rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    FileIo::current().unlink(temp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace

ssize_t FileIo::write(int fd, const void* data, size_t length) {
  return ::write(fd, data, length);
}

int FileIo::dataSync(int fd) { return ::fdatasync(fd); }

int FileIo::rename(const char* from, const char* to) { return ::rename(from, to); }

int FileIo::sync(int fd) { return ::fsync(fd); }

int FileIo::create(const char* path, int flags, mode_t mode) {
  return retryOpen(path, flags, mode);
}

int FileIo::unlink(const char* path) { return ::unlink(path); }

FileIo& FileIo::current() {
  static FileIo system;
  FileIo* io = installedIo.load();
  return io != nullptr ? *io : system;
}

FileIo* FileIo::install(FileIo* io) { return installedIo.exchange(io); }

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

bool File::openRegularForAppend() {
  if (fd_ >= 0) return false;
  bool notRegular = false;
  fd_ = qel_util::openRegularForAppend(path_, &notRegular);
  return fd_ >= 0;
}

bool File::write(const void* data, size_t length, size_t& written) {
  written = 0;
  if (fd_ < 0) return false;
  ssize_t n;
  do {
    n = FileIo::current().write(fd_, data, length);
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

bool File::sync() { return fd_ >= 0 && FileIo::current().dataSync(fd_) == 0; }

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
  if (FileIo::current().rename(path_.c_str(), path.c_str()) != 0) return false;
  path_ = path;
  return true;
}

bool File::moveTo(const std::string& path) {
  if (FileIo::current().rename(path_.c_str(), path.c_str()) == 0) {
    path_ = path;
    return true;
  }
  if (errno != EXDEV) return false;
  // Across filesystems: copy, then remove the source.
  int in = retryOpen(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return false;
  bool ok = copyInto(in, path, nullptr);
  int saved = errno;
  ::close(in);
  if (!ok) {
    errno = saved;
    return false;
  }
  // The file is in place under its new name; a source that can't be removed
  // only leaves a stray copy behind, so the move still counts as done.
  if (::unlink(path_.c_str()) != 0) {
    Log::primary().warning("moved %s to %s but can't remove the original: %s", path_.c_str(),
                           path.c_str(), strerror(errno));
  }
  path_ = path;
  return true;
}

bool File::copyTo(const std::string& path) const {
  int in = retryOpen(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return false;
  // A destination that is the target itself (under another spelling, a link
  // or a hard link) is refused; a file it replaces passes on its owner,
  // group and permission bits.
  struct stat from, to;
  bool ok = fstat(in, &from) == 0;
  const bool replacing = ok && ::stat(path.c_str(), &to) == 0;
  if (replacing && from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    ok = false;
    errno = EINVAL;
  }
  if (ok) ok = copyInto(in, path, replacing ? &to : nullptr);
  int saved = errno;
  ::close(in);
  if (!ok) errno = saved;
  return ok;
}

bool writeFully(int fd, const void* data, size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = FileIo::current().write(fd, next, length);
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

namespace {

// Keeps `fd` when fstat() finds a regular file, and clears O_NONBLOCK (the
// flag only kept the open from waiting: a regular file never blocks).
// Otherwise closes it and returns -1 with `*notRegular` and errno set as
// openRegularForReading() and openRegularForAppend() promise.
int keepIfRegular(int fd, bool* notRegular) {
  struct stat info;
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    *notRegular = true;
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

int openRegularForReading(const std::string& path, bool* notRegular) {
  *notRegular = false;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    *notRegular = true;
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  int fd = retryOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  return fd < 0 ? -1 : keepIfRegular(fd, notRegular);
}

int openRegularForAppend(const std::string& path, bool* notRegular) {
  *notRegular = false;
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a
  // reader; without one the open fails with ENXIO.
  int fd = retryOpen(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    *notRegular = errno == ENXIO;
    return -1;
  }
  return keepIfRegular(fd, notRegular);
}

bool copyAndSync(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!writeFully(out, buffer.data(), static_cast<size_t>(n))) return false;
  }
  return FileIo::current().dataSync(out) == 0;
}

bool syncParentDirectory(const std::string& path) {
  int fd = retryOpen(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = FileIo::current().sync(fd) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool followLinks(const std::string& path, std::vector<std::string>* chain) {
  // As many links as the system follows in one name.
  const int kMaxLinks = 40;
  chain->assign(1, path);
  for (int links = 0;; ++links) {
    const std::string& last = chain->back();
    struct stat status;
    if (::lstat(last.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    // Some filesystems give a link no size: then room for any path.
    std::vector<char> text(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(last.c_str(), text.data(), text.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= text.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string next(text.data(), static_cast<size_t>(n));
    const size_t slash = last.rfind('/');
    if (!next.empty() && next[0] != '/' && slash != std::string::npos) {
      next = last.substr(0, slash + 1) + next;
    }
    chain->push_back(next);
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::open(const std::string& path) {
  fd_ = retryOpen(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return fd_ >= 0;
}

bool FolderLock::tryLock(bool exclusive) {
  int rc;
  do {
    rc = flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace qel_util
