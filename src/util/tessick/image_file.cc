#include "image_file.h"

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
