#include "output_copy.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "qel_util/file.h"

namespace tessick {

namespace {

// The file that `destination` names: a link is followed so that the file
// it points to is replaced, not the link.
std::string resolvedTarget(const std::string& destination) {
  std::unique_ptr<char, void (*)(void*)> resolved(realpath(destination.c_str(), nullptr), free);
  return resolved ? std::string(resolved.get()) : destination;
}

}  // namespace

bool copyOutputFile(const std::string& source, const std::string& destination,
                    std::string& reason) {
  const std::string target = resolvedTarget(destination);
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    reason = S_ISDIR(existing.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    return false;
  }
  if (!qel_util::File(source).copyTo(target)) {
    reason = std::strerror(errno);
    return false;
  }
  // The rename itself is made durable; the output is in place either way.
  qel_util::syncParentDirectory(target);
  return true;
}

}  // namespace tessick
