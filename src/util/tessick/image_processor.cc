#include "image_processor.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "qel_util/log.h"
#include "signal_cleanup.h"
#include "trace.h"

namespace tessick {

ImageProcessor::ImageProcessor(ImageFile* image, bool verbose)
    : image_(image), verbose_(verbose), tempDir_(temporaryDirectory()) {}

ImageProcessor::~ImageProcessor() {
  if (!unfinishedOutput_.empty()) removeTemporary(unfinishedOutput_);
}

namespace {

// Whether a width x height x channels image fits in a TIFF file as the
// writer lays it out: 32-bit offsets, so at most 4 GiB, holding the rows,
// an offset and a byte count for each strip of about 8 KB, and the
// directory with its few tag values (well under kDirectoryBytes).
bool fitsInTiffFile(uint32_t width, uint32_t height, uint32_t channels) {
  const uint64_t kFileLimit = uint64_t{1} << 32;
  const uint64_t kDirectoryBytes = 4096;
  const uint64_t rowBytes = uint64_t{width} * channels;
  if (height != 0 && rowBytes > kFileLimit / height) return false;
  const uint64_t rowsPerStrip = rowBytes == 0 ? 1 : std::max<uint64_t>(1, 8192 / rowBytes);
  const uint64_t strips = (uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip;
  return rowBytes * height + strips * 8 + kDirectoryBytes <= kFileLimit;
}

}  // namespace

std::string ImageProcessor::temporaryDirectory() {
  const char* pers = std::getenv("QELPERSDIR");
  if (pers == nullptr) return "/tmp";
  return std::string(pers) + "/data/volatile/tmp";
}

std::unique_ptr<TIFFImageFile> ImageProcessor::createOutput(const char* prefix, uint32_t width,
                                                            uint32_t height, uint32_t channels,
                                                            bool outputVerbose) {
  if (!fitsInTiffFile(width, height, channels)) {
    qel_util::Log::primary().error(
        "An image of %ux%u pixels with %u samples each is too large for a TIFF file (4 GiB at "
        "most). Cannot continue.",
        width, height, channels);
    return nullptr;
  }
  static const char kSuffix[] = ".tif";
  std::string pattern = tempDir_ + "/" + prefix + "XXXXXX" + kSuffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps opens with O_CREAT|O_EXCL: an existing file or link is never
  // reused. The file is listed for removal by a stopping signal as it is
  // made (see signal_cleanup.h).
  int fd;
  {
    SignalsHeld held;
    fd = mkstemps(name.data(), sizeof(kSuffix) - 1);
    const int error = errno;
    if (fd >= 0) registerTemporary(name.data());
    errno = error;
  }
  if (fd < 0) {
    qel_util::Log::primary().error("Couldn't create a temporary file in %s: %s.",
                                   tempDir_.c_str(), std::strerror(errno));
    return nullptr;
  }
  auto output = std::make_unique<TIFFImageFile>(name.data(), outputVerbose);
  output->setWidth(width);
  output->setHeight(height);
  output->setChannels(channels);
  output->setExtraSampleTypes(image_->getExtraSampleTypes());
  output->setWriteDescriptor(fd);
  unfinishedOutput_ = name.data();
  if (!output->open(true)) {
    output.reset();  // closes the descriptor
    removeTemporary(name.data());
    unfinishedOutput_.clear();
    return nullptr;
  }
  return output;
}

bool ImageProcessor::finishOutput(std::unique_ptr<TIFFImageFile> output, bool rowsWritten,
                                  const char* closingLine, ImageFile*& result) {
  const bool closed = output->close();
  if (!rowsWritten || !closed) {
    discardOutput(std::move(output));
    return false;
  }
  result = output.release();
  // A verbose run keeps its temporaries, also when a signal ends it.
  if (verbose_) {
    SignalsHeld held;
    forgetTemporary(unfinishedOutput_);
  }
  unfinishedOutput_.clear();
  if (closingLine != nullptr) traceLine(verbose_, closingLine);
  return true;
}

void ImageProcessor::discardOutput(std::unique_ptr<TIFFImageFile> output) {
  output->close();
  removeTemporary(output->getName());
  unfinishedOutput_.clear();
}

}  // namespace tessick
