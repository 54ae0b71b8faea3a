#include "output_copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "qel_util/file.h"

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

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that `destination` names: a link is followed so that the file
// it points to is replaced, not the link.
std::string resolvedTarget(const std::string& destination) {
  std::unique_ptr<char, void (*)(void*)> resolved(realpath(destination.c_str(), nullptr), free);
  return resolved ? std::string(resolved.get()) : destination;
}

bool copyContents(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!qel_util::writeFully(out, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

mode_t newFileMode() {
  // umask can only be read by setting it; the tool is single-threaded.
  const mode_t mask = umask(0);
  umask(mask);
  return 0644 & ~mask;
}

}  // namespace

bool copyOutputFile(const std::string& source, const std::string& destination,
                    std::string& reason) {
  const std::string target = resolvedTarget(destination);
  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    reason = S_ISDIR(existing.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    return false;
  }
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  std::string pattern = folderOf(target) + "/.tessick_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Descriptor out(mkostemp(name.data(), O_CLOEXEC));
  if (out.fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // Synced before the rename, so that a crash leaves the old output or the
  // whole new one, never an empty file under the output's name.
  bool ok = fchmod(out.fd, exists ? existing.st_mode & 07777 : newFileMode()) == 0 &&
            copyContents(in.fd, out.fd) && fdatasync(out.fd) == 0 && out.close() &&
            ::rename(name.data(), target.c_str()) == 0;
  if (!ok) {
    reason = std::strerror(errno);
    ::unlink(name.data());
    return false;
  }
  // The rename itself is made durable; the output is in place either way.
  qel_util::syncParentDirectory(target);
  return true;
}

}  // namespace tessick
