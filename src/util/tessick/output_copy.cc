#include "output_copy.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qel_util/file.h"
#include "qel_util/log.h"

namespace tessick {

namespace {

// As many links in a row as the kernel follows before it gives up.
const int kMaxLinks = 40;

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
  target = destination;
  for (int links = 0;; ++links) {
    struct stat status;
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
    if (links == kMaxLinks) {
      reason = std::strerror(ELOOP);
      return false;
    }
    // Some filesystems give a link no size: then room for any path.
    std::vector<char> text(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) >= text.size()) {
      reason = std::strerror(n < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    const std::string link(text.data(), static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    if (link.empty() || link[0] == '/' || slash == std::string::npos) {
      target = link;
    } else {
      target = target.substr(0, slash + 1) + link;
    }
  }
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
  qel_util::Log::primary().warning(
      "Can't replace %s through its folder (%s); writing into the file itself: a failure now "
      "leaves it damaged.",
      target.c_str(), refusal.c_str());
  if (ftruncate(out.fd, 0) != 0 || !qel_util::copyAndSync(in.fd, out.fd) || !out.close()) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool copyOutputFile(const std::string& source, const std::string& destination,
                    std::string& reason) {
  std::string target;
  if (!resolveOutput(destination, target, reason)) return false;
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    reason = S_ISDIR(existing.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    return false;
  }
  if (!qel_util::File(source).copyTo(target)) {
    const int error = errno;
    reason = std::strerror(error);
    // The folder won't take a new file (or, sticky, won't let it replace
    // the output): the output itself may still be writable.
    if (exists && (error == EACCES || error == EPERM)) {
      return copyInPlace(source, target, reason, reason);
    }
    return false;
  }
  // The rename itself is made durable; the output is in place either way.
  qel_util::syncParentDirectory(target);
  return true;
}

}  // namespace tessick
