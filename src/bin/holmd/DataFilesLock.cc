#include "DataFilesLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FileProblem.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/log.h"

namespace holmd {
namespace {

std::string folderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// The pid that the system's lock table lists for a flock() on the file
// (`device`, `inode`): another process's where one is listed, else this
// process's own (a second lock within it); 0 when none is listed or the
// table can't be read.
long lockHolder(dev_t device, ino_t inode) {
  std::ifstream table("/proc/locks");
  const long me = static_cast<long>(::getpid());
  long mine = 0;
  std::string line;
  while (std::getline(table, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" after the number.
    char kind[16] = {};
    long pid = 0;
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor,
                    &ino) != 5 ||
        std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || makedev(major, minor) != device ||
        ino != inode) {
      continue;
    }
    if (pid != me) return pid;
    mine = pid;
  }
  return mine;
}

void recordPid(int fd) {
  const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  // Only an operator reads it: a failure costs the pid there, not the lock.
  if (::ftruncate(fd, 0) != 0) return;
  if (::pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

}  // namespace

DataFilesLock::~DataFilesLock() { releaseAll(); }

void DataFilesLock::releaseAll() {
  for (const Held& held : held_) ::close(held.fd);
  held_.clear();
}

void DataFilesLock::fail(const std::string& what) {
  releaseAll();
  throw qel_util::InitException("DataFilesLock", __LINE__, what);
}

DataFilesLock::Outcome DataFilesLock::take(int fd, bool exclusive, long* holder) {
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
      if (errno != EWOULDBLOCK) return Outcome::kFailed;
      *holder = lockHolder(st.st_dev, st.st_ino);
      return Outcome::kHeldElsewhere;
    }
    held.exclusive = true;
    return Outcome::kTaken;
  }
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      *holder = lockHolder(st.st_dev, st.st_ino);
      return Outcome::kHeldElsewhere;
    }
    errno = error;
    return Outcome::kFailed;
  }
  held_.push_back({fd, st.st_dev, st.st_ino, exclusive});
  return Outcome::kTaken;
}

DataFilesLock::Outcome DataFilesLock::lockBeside(const std::string& name, const std::string& file,
                                                 long* holder) {
  const std::string lockName = file + ".lock";
  const std::string folder = folderOf(file);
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
      qel_util::Log::primary().warning("couldn't lock %s: %s; another holmd on it isn't kept out",
                                       name.c_str(), fileProblem(folder, errno).c_str());
      return Outcome::kTaken;
    }
    const Outcome outcome = take(folderFd, true, holder);
    if (outcome == Outcome::kFailed) fail("couldn't lock " + name + ": " + std::strerror(errno));
    return outcome;
  }
  if (fd < 0) {
    // Beside a link's target, the lock file's name tells where (a target in
    // a folder that isn't there).
    const std::string problem = fileProblem(lockName, errno);
    const bool named = file == name || problem.compare(0, lockName.size(), lockName) == 0;
    fail("couldn't lock " + name + ": " + (named ? "" : lockName + ": ") + problem);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail("couldn't lock " + name + ": " + fileProblem(lockName, EINVAL));
  }
  const size_t heldBefore = held_.size();
  const Outcome outcome = take(fd, true, holder);
  if (outcome == Outcome::kFailed) fail("couldn't lock " + name + ": " + std::strerror(errno));
  if (outcome == Outcome::kHeldElsewhere) return outcome;
  // A lock file with other names is some other file linked here: locked,
  // but never written.
  if (writable && st.st_nlink == 1 && held_.size() > heldBefore) recordPid(held_.back().fd);
  // Shared, so that a daemon that could only lock the folder (above) and
  // one that made the lock file keep each other out too.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return Outcome::kTaken;
  if (take(folderFd, false, holder) == Outcome::kHeldElsewhere) return Outcome::kHeldElsewhere;
  return Outcome::kTaken;
}

void DataFilesLock::lock(const std::vector<std::string>& names) {
  std::string heldElsewhere;
  size_t heldCount = 0;
  long holder = 0;
  for (const std::string& name : names) {
    // The lock lies beside the name and beside each link's target, down to
    // the file (or where it will be made).
    std::vector<std::string> chain;
    if (!qel_util::followLinks(name, &chain)) {
      fail("couldn't lock " + name + ": " + std::strerror(errno));
    }
    bool held = false;
    for (const std::string& file : chain) {
      long pid = 0;
      if (lockBeside(name, file, &pid) != Outcome::kHeldElsewhere) continue;
      held = true;
      if (holder == 0) holder = pid;
    }
    if (held) heldElsewhere += (heldCount++ == 0 ? "" : " and ") + name;
  }
  if (heldCount == 0) return;
  std::string what = heldElsewhere + (heldCount == 1 ? " is" : " are") + " held by another holmd";
  if (holder != 0) what += " (pid " + std::to_string(holder) + ")";
  fail(what);
}

}  // namespace holmd
