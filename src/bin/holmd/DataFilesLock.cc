#include "DataFilesLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FileProblem.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"

namespace holmd {
namespace {

std::string folderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// The pid a lock file holds, or 0.
long pidIn(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && *end == '\n' ? pid : 0;
}

void recordPid(int fd) {
  const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  // Only the refusal line of another daemon reads it: a failure costs the
  // pid there, not the lock.
  if (::ftruncate(fd, 0) != 0) return;
  if (::pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

[[noreturn]] void refuse(const std::string& what) {
  throw qel_util::InitException("DataFilesLock", __LINE__, what);
}

}  // namespace

DataFilesLock::~DataFilesLock() { releaseAll(); }

void DataFilesLock::releaseAll() {
  for (const Held& held : held_) ::close(held.fd);
  held_.clear();
}

DataFilesLock::Outcome DataFilesLock::take(int fd, bool exclusive) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Outcome::kFailed;
  }
  for (Held& held : held_) {
    if (held.device != st.st_dev || held.inode != st.st_ino) continue;
    // The same file under another name: the lock already held covers it.
    ::close(fd);
    if (!exclusive || held.exclusive) return Outcome::kTaken;
    if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? Outcome::kHeldElsewhere : Outcome::kFailed;
    }
    held.exclusive = true;
    return Outcome::kTaken;
  }
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return error == EWOULDBLOCK ? Outcome::kHeldElsewhere : Outcome::kFailed;
  }
  held_.push_back({fd, st.st_dev, st.st_ino, exclusive});
  return Outcome::kTaken;
}

void DataFilesLock::lock(const std::vector<std::string>& names) {
  std::string heldElsewhere;
  size_t heldCount = 0;
  long holder = 0;
  auto heldBy = [&](const std::string& name, long pid) {
    heldElsewhere += (heldCount++ == 0 ? "" : " and ") + name;
    if (holder == 0) holder = pid;
  };
  auto fail = [&](const std::string& what) {
    releaseAll();
    refuse(what);
  };
  for (const std::string& name : names) {
    const std::string lockName = name + ".lock";
    const std::string folder = folderOf(name);
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | flags, 0644);
    const bool writable = fd >= 0;
    const bool cantMake = !writable && (errno == EACCES || errno == EPERM || errno == EROFS ||
                                        errno == ENOSPC || errno == EDQUOT);
    if (cantMake) fd = ::open(lockName.c_str(), O_RDONLY | flags);

    if (fd < 0 && cantMake && errno == ENOENT) {
      // No lock file can be made: the folder stands for the file. Every
      // daemon that holds a lock file holds its folder shared (below), so
      // this keeps out every other daemon with files there.
      const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folderFd < 0) {
        qel_util::Log::primary().warning(
            "couldn't lock %s: %s; another holmd on it isn't kept out", name.c_str(),
            fileProblem(folder, errno).c_str());
        continue;
      }
      const Outcome outcome = take(folderFd, true);
      if (outcome == Outcome::kHeldElsewhere) heldBy(name, 0);
      if (outcome == Outcome::kFailed) {
        fail("couldn't lock " + name + ": " + std::strerror(errno));
      }
      continue;
    }
    if (fd < 0) fail("couldn't lock " + name + ": " + fileProblem(lockName, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fail("couldn't lock " + name + ": " + fileProblem(lockName, EINVAL));
    }
    const long pid = pidIn(fd);
    const size_t heldBefore = held_.size();
    const Outcome outcome = take(fd, true);
    if (outcome == Outcome::kFailed) fail("couldn't lock " + name + ": " + std::strerror(errno));
    if (outcome == Outcome::kHeldElsewhere) {
      heldBy(name, pid);
      continue;
    }
    // A lock file with other names is some other file linked here: locked,
    // but never written.
    if (writable && st.st_nlink == 1 && held_.size() > heldBefore) recordPid(held_.back().fd);
    // Shared, so that a daemon that could only lock the folder (above) and
    // one that made the lock file keep each other out too.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0 && take(folderFd, false) == Outcome::kHeldElsewhere) heldBy(name, 0);
  }
  if (heldCount == 0) return;
  std::string what = heldElsewhere + (heldCount == 1 ? " is" : " are") + " held by another holmd";
  if (holder != 0) what += " (pid " + std::to_string(holder) + ")";
  fail(what);
}

}  // namespace holmd
