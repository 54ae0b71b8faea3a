#include "image_file.h"

#include <cerrno>
#include <cstring>

#include "qel_util/file.h"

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
  bool notRegular = false;
  const int fd = qel_util::openRegularForReading(name, &notRegular);
  if (fd < 0) reason = notRegular && errno != EISDIR ? "Not a regular file" : std::strerror(errno);
  return fd;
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
