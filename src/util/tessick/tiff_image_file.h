// An ImageFile stored as a TIFF file, through libtiff.
//
// Reading accepts 8-bit, contiguous, stripped RGB files with 3 to 5 samples
// per pixel and top-left orientation, uncompressed or compressed with any
// codec libtiff decodes; anything else is refused at open() with a logged
// reason, as is a width that the file's data can't fill (a row over 1 MiB
// must be found in the first strip, stored in blocks the file really has,
// before a buffer of its size is made). Only a regular file is read: a
// FIFO, a device or a folder is refused before anything is read from it.
// Rows may be read in any order: rows of a compressed strip that libtiff
// can't reach at random are decoded again from the strip's start.
// Writing produces an uncompressed file, one scanline per row, with the
// description "Created by the Orvane Tessick.".
//
// row 0 is the top of the picture (topRowFirst is 1). Not thread-safe.
#ifndef TESSICK_TIFF_IMAGE_FILE_H_
#define TESSICK_TIFF_IMAGE_FILE_H_

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace tessick {

class TIFFImageFile : public ImageFile {
 public:
  // Also sends libtiff's errors and warnings, process-wide, to the log line
  // of the call that failed (see tiff_messages.h) rather than to standard
  // error.
  TIFFImageFile(const std::string& name, bool verbose);
  // Releases a handle that was left open.
  ~TIFFImageFile() override;

  bool open(bool forWrite) override;
  Row readRow(uint32_t row, uint32_t firstColumn, uint32_t count) override;
  bool writeRow(uint32_t row, const RowPixel* pixels, uint32_t count) override;
  bool close() override;

  // The next open(true) writes to this already created, empty file
  // descriptor instead of opening `name`; the file then owns it.
  void setWriteDescriptor(int fd) { writeDescriptor_ = fd; }
  // errno of the last failed open of the file itself, or 0.
  int openErrno() const { return openErrno_; }

 private:
  TIFF* openHandleForWrite();
  static TIFF* openHandleForRead(const std::string& name, std::string& reason);
  bool openForWrite();
  bool openForRead();
  bool checkReadableLayout();
  // True when the first strip decodes to at least `rowBytes` bytes.
  bool firstStripHoldsRow(uint64_t rowBytes) const;
  void readExtraSamples();
  // Reads file row `row` into scanline_, decoding from the strip start when
  // the codec can't skip there directly.
  bool readScanline(uint32_t row);
  void releaseHandle();

  TIFF* handle_;
  bool writing_;
  uint16_t compressionTag_;
  uint32_t rowsPerStrip_;
  uint32_t nextRow_;  // row libtiff decodes next without seeking
  std::vector<uint8_t> scanline_;
  int writeDescriptor_;
  int openErrno_;
};

}  // namespace tessick

#endif  // TESSICK_TIFF_IMAGE_FILE_H_
