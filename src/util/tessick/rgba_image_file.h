// An ImageFile stored as an SGI image file (".rgba"). The pipeline refuses
// such input; the class serves tools and tests.
//
// Row 0 is the bottom row of the picture (topRowFirst is 0). Files are
// written run-length coded with one byte per value and one channel per
// sample (3 to 5). On reading, one or two channels are grey (and alpha),
// 2-byte values keep their high byte.
#ifndef TESSICK_RGBA_IMAGE_FILE_H_
#define TESSICK_RGBA_IMAGE_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"
#include "sgi_image.h"

namespace tessick {

class RGBAImageFile : public ImageFile {
 public:
  RGBAImageFile(const std::string& name, bool verbose);
  // Closes a file left open.
  ~RGBAImageFile() override;

  bool open(bool forWrite) override;
  Row readRow(uint32_t row, uint32_t firstColumn, uint32_t count) override;
  bool writeRow(uint32_t row, const RowPixel* pixels, uint32_t count) override;
  bool close() override;

 private:
  SgiImage* handle_;
  std::vector<uint16_t> channelRow_;
};

}  // namespace tessick

#endif  // TESSICK_RGBA_IMAGE_FILE_H_
