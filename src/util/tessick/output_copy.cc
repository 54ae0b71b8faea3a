#include "output_copy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel_util/file.h"
#include "qel_util/log.h"
#include "signal_cleanup.h"

namespace tessick {

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; false (errno set) when close reports an error.
  bool close() {
    const int rc = ::close(fd);
    fd = -1;
    return rc == 0 || errno == EINTR;
  }
  int fd;
};

// The file that `destination` names, following links in the last part of
// the name, also to a file that doesn't exist yet. A name that is not a
// link (or can't be looked at) is the file itself. False with the reason
// for a link that can't be read or a loop of links.
bool resolveOutput(const std::string& destination, std::string& target, std::string& reason) {
  std::vector<std::string> chain;
  if (!qel_util::followLinks(destination, &chain)) {
    reason = std::strerror(errno);
    return false;
  }
  target = chain.back();
  return true;
}

// The one warning before a file is written into in place, its folder having
// refused a new file for `refusal`.
void warnWritingInPlace(const std::string& target, const std::string& refusal) {
  qel_util::Log::primary().warning(
      "Can't replace %s through its folder (%s); writing into the file itself: a failure now "
      "leaves it damaged.",
      target.c_str(), refusal.c_str());
}

// Writes `source` into the existing file `target` itself, as the tool did
// before it wrote beside the output: for an output whose folder won't take
// a new file. The file keeps its owner, group and links. False, with the
// reason, when it can't be written; a failure part-way leaves it damaged.
// `refusal` is the reason to give when the file can't be opened either.
bool copyInPlace(const std::string& source, const std::string& target,
                 const std::string& refusal, std::string& reason) {
  Descriptor out(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat to, from;
  if (out.fd < 0 || in.fd < 0 || fstat(out.fd, &to) != 0 || fstat(in.fd, &from) != 0 ||
      !S_ISREG(to.st_mode) || (to.st_dev == from.st_dev && to.st_ino == from.st_ino)) {
    reason = refusal;
    return false;
  }
  warnWritingInPlace(target, refusal);
  if (ftruncate(out.fd, 0) != 0 || !qel_util::copyAndSync(in.fd, out.fd) || !out.close()) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

// Creates a new, empty file of our own beside `path` ("<path>.moving.XXXXXX",
// or "<folder>/.moving.XXXXXX" for a name too long to take the suffix;
// never an existing name or a planted link), through the FileIo in use so
// that a stop signal knows it. Returns the descriptor and the name, or -1.
int createBeside(const std::string& path, std::string& name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string bases[] = {path + ".moving.", folder + ".moving."};
  for (const std::string& base : bases) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[6];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(std::rand());
      }
      std::string candidate = base;
      for (unsigned char byte : random) candidate += kLetters[byte % (sizeof kLetters - 1)];
      const int fd = qel_util::FileIo::current().create(
          candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
      if (fd >= 0) {
        name = candidate;
        return fd;
      }
      if (errno == ENAMETOOLONG) break;
      if (errno != EEXIST) return -1;
    }
  }
  return -1;
}

// Writes all of `text` into `fd` and syncs it. False with errno set.
bool writeAndSync(int fd, const std::string& text) {
  return qel_util::writeFully(fd, text.data(), text.size()) &&
         qel_util::FileIo::current().dataSync(fd) == 0;
}

// Has a stop signal put `follower` in place once the output is renamed
// onto `target` (empty: at once), or no longer (null target).
void followOnStop(StagedFile* follower, const char* target) {
  if (follower == nullptr || follower->newFile().empty()) return;
  SignalsHeld held;
  if (target == nullptr) {
    forgetRenameOnStop();
  } else {
    renameOnStop(follower->newFile(), follower->target(), target);
  }
}

// As resolveOutput, and the file found must be a regular file or not be
// there yet (`exists` says which; `existing` is its status when it is).
// False with the reason otherwise.
bool resolveRegularOutput(const std::string& destination, std::string& target, bool& exists,
                          struct stat& existing, std::string& reason) {
  if (!resolveOutput(destination, target, reason)) return false;
  exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    reason = S_ISDIR(existing.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    return false;
  }
  return true;
}

}  // namespace

bool copyOutputFile(const std::string& source, const std::string& destination,
                    std::string& reason, StagedFile* follower) {
  std::string target;
  bool exists = false;
  struct stat existing;
  if (!resolveRegularOutput(destination, target, exists, existing, reason)) return false;
  followOnStop(follower, target.c_str());
  if (!qel_util::File(source).copyTo(target)) {
    const int error = errno;
    reason = std::strerror(error);
    // The folder won't take a new file (or, sticky, won't let it replace
    // the output): the output itself may still be writable.
    if (exists && (error == EACCES || error == EPERM) &&
        copyInPlace(source, target, reason, reason)) {
      followOnStop(follower, "");
      return true;
    }
    followOnStop(follower, nullptr);
    return false;
  }
  // The rename itself is made durable; the output is in place either way.
  qel_util::syncParentDirectory(target);
  return true;
}

StagedFile::~StagedFile() { discard(); }

bool StagedFile::stage(const std::string& destination, const std::string& text,
                       std::string& reason) {
  std::string target;
  bool exists = false;
  struct stat existing;
  if (!resolveRegularOutput(destination, target, exists, existing, reason)) return false;
  std::string name;
  const int fd = createBeside(target, name);
  if (fd < 0) {
    const int error = errno;
    reason = std::strerror(error);
    // The folder won't take a new file: the file itself may still be
    // written, once its turn comes.
    if (!exists || (error != EACCES && error != EPERM)) return false;
    targetFd_ = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held;
    if (targetFd_ < 0 || fstat(targetFd_, &held) != 0 || !S_ISREG(held.st_mode)) {
      if (targetFd_ >= 0) ::close(targetFd_);
      targetFd_ = -1;
      return false;
    }
    refusal_ = reason;
    text_ = text;
    target_ = target;
    return true;
  }
  // The new file stands for the one it replaces: its permission bits and,
  // as far as we may give them, its owner and group.
  bool ok = true;
  if (exists) {
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // Neither may be given (not root, not in the group): ours they stay.
    }
    ok = fchmod(fd, existing.st_mode & 0777) == 0;
  }
  ok = ok && writeAndSync(fd, text);
  const int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
  } else {
    errno = error;
  }
  if (!ok) {
    reason = std::strerror(errno);
    qel_util::FileIo::current().unlink(name.c_str());
    return false;
  }
  target_ = target;
  newFile_ = name;
  return true;
}

bool StagedFile::place(std::string& reason) {
  if (!newFile_.empty()) {
    if (qel_util::FileIo::current().rename(newFile_.c_str(), target_.c_str()) != 0) {
      reason = std::strerror(errno);
      discard();
      return false;
    }
    qel_util::syncParentDirectory(target_);
    newFile_.clear();
    target_.clear();
    return true;
  }
  warnWritingInPlace(target_, refusal_);
  bool ok = ftruncate(targetFd_, 0) == 0 && writeAndSync(targetFd_, text_);
  if (!ok) reason = std::strerror(errno);
  if (::close(targetFd_) != 0 && ok) {
    ok = false;
    reason = std::strerror(errno);
  }
  targetFd_ = -1;
  target_.clear();
  text_.clear();
  return ok;
}

void StagedFile::discard() {
  if (!newFile_.empty()) qel_util::FileIo::current().unlink(newFile_.c_str());
  if (targetFd_ >= 0) ::close(targetFd_);
  targetFd_ = -1;
  newFile_.clear();
  target_.clear();
  text_.clear();
}

bool sameOutputFile(const std::string& a, const std::string& b) {
  std::string first, second, reason;
  if (!resolveOutput(a, first, reason) || !resolveOutput(b, second, reason)) return false;
  if (first == second) return true;
  struct stat x, y;
  return ::stat(first.c_str(), &x) == 0 && ::stat(second.c_str(), &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace tessick
