#include "image_processor.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qel_util/log.h"
#include "trace.h"

namespace tessick {

ImageProcessor::ImageProcessor(ImageFile* image, bool verbose)
    : image_(image), verbose_(verbose), tempDir_(temporaryDirectory()) {}

ImageProcessor::~ImageProcessor() {}

std::string ImageProcessor::temporaryDirectory() {
  const char* pers = std::getenv("QELPERSDIR");
  if (pers == nullptr) return "/tmp";
  return std::string(pers) + "/data/volatile/tmp";
}

std::unique_ptr<TIFFImageFile> ImageProcessor::createOutput(const char* prefix, uint32_t width,
                                                            uint32_t height, uint32_t channels,
                                                            bool outputVerbose) {
  static const char kSuffix[] = ".tif";
  std::string pattern = tempDir_ + "/" + prefix + "XXXXXX" + kSuffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps opens with O_CREAT|O_EXCL: an existing file or link is never
  // reused.
  int fd = mkstemps(name.data(), sizeof(kSuffix) - 1);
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
  if (!output->open(true)) {
    output.reset();  // closes the descriptor
    ::unlink(name.data());
    return nullptr;
  }
  return output;
}

bool ImageProcessor::finishOutput(std::unique_ptr<TIFFImageFile> output, bool rowsWritten,
                                  const char* closingLine, ImageFile*& result) {
  bool closed = output->close();
  result = output.release();
  if (!rowsWritten || !closed) return false;
  if (closingLine != nullptr) traceLine(verbose_, closingLine);
  return true;
}

}  // namespace tessick
