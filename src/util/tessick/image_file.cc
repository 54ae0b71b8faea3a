#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessick {

const char* const kTiffExtension = ".tif";
const char* const kTiffLongExtension = ".tiff";
const char* const kGridExtension = ".bfg";
const char* const kSgiExtension = ".rgba";

Row newRow(uint32_t count) {
  // value-initialised: every byte 0
  return Row(new RowPixel[count]());
}

int openRegularFile(const std::string& name, std::string& reason) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  struct stat status;
  int error = 0;
  if (fstat(fd, &status) != 0) {
    error = errno;
    reason = std::strerror(error);
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
    reason = std::strerror(error);
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
    reason = "Not a regular file";
  } else {
    // Reads of a regular file never wait anyway; clear the flag all the same.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = errno;
      reason = std::strerror(error);
    }
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

ImageFile::ImageFile(const std::string& name, bool verbose)
    : name_(name),
      fileType_(kFileUnopened),
      topRowFirst_(0),
      compressionCode_(kCompressionOther),
      verbose_(verbose),
      opened_(false),
      width_(0),
      height_(0),
      channels_(0) {}

ImageFile::~ImageFile() {}

std::string ImageFile::baseName(const std::string& path, bool stripExtension) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!stripExtension) return base;
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return base;
  return base.substr(0, dot);
}

}  // namespace tessick
