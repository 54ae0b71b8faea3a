// An image file read or written one row at a time.
//
// Every image the tool touches is reached through ImageFile: open it for
// reading or writing, then read or write rows of RowPixel. Rows are numbered
// in the file's own order; topRowFirst says whether row 0 is the top of the
// picture. A reader may read rows in any order; a writer writes each row
// once. Destroying an ImageFile does not close it: the owner calls close()
// first. Not thread-safe (the tool is single-threaded).
#ifndef TESSICK_IMAGE_FILE_H_
#define TESSICK_IMAGE_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessick {

// The in-memory pixel of every row buffer: R, G, B, then A (the first extra
// sample) and X (the second extra sample).
struct RowPixel {
  uint8_t r;
  uint8_t g;
  uint8_t b;
  uint8_t a;
  uint8_t x;
};
static_assert(sizeof(RowPixel) == 5, "a row of n pixels is 5*n bytes");

using Row = std::unique_ptr<RowPixel[]>;

// A row of `count` zeroed pixels.
Row newRow(uint32_t count);

// Opens the file `name` for reading (close-on-exec) and returns its
// descriptor. Only a regular file is taken: a FIFO, a device or a folder is
// refused without waiting for a writer or reading anything. Returns -1 with
// errno set and a readable reason in `reason` ("Is a directory", "Not a
// regular file" or the system's text) when the file can't be used.
int openRegularFile(const std::string& name, std::string& reason);

// Kinds of file, set by a successful open.
enum FileType { kFileTiff = 0, kFileSgi = 1, kFileGrid = 2, kFileUnopened = 3 };

// Compression of a file as read.
enum CompressionCode {
  kCompressionNone = 0,
  kCompressionSgiRle = 1,
  kCompressionLzw = 2,
  kCompressionPackBits = 3,
  kCompressionOther = 4
};

// Meaning of an extra sample beyond R, G, B.
enum ExtraSampleType { kAssociatedAlpha = 1, kUnassociatedAlpha = 2, kUnspecifiedSample = 3 };

class ImageFile {
 public:
  ImageFile(const std::string& name, bool verbose);
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  virtual ~ImageFile();

  // Opens `name` for writing (true) or reading (false). On success sets
  // opened and fileType. A writer sets width, height, channels and the extra
  // sample types first. Failures are logged.
  virtual bool open(bool forWrite) = 0;
  // Pixels firstColumn .. firstColumn+count-1 of `row`, or null when the
  // row can't be read (logged). REQUIRES: firstColumn + count <= width,
  // row < height.
  virtual Row readRow(uint32_t row, uint32_t firstColumn, uint32_t count) = 0;
  // Writes `count` pixels as row `row`. False when the write failed (logged).
  virtual bool writeRow(uint32_t row, const RowPixel* pixels, uint32_t count) = 0;
  // Releases the open file. False when data could not be flushed (logged).
  virtual bool close() = 0;
  virtual bool isOpen() const { return opened_; }

  void setExtraSampleTypes(const std::vector<int>& types) { extraSampleTypes_ = types; }
  int getExtraSampleType(size_t i) const { return extraSampleTypes_[i]; }
  size_t getExtraSampleCount() const { return extraSampleTypes_.size(); }
  std::vector<int> getExtraSampleTypes() const { return extraSampleTypes_; }

  std::string getName() const { return name_; }
  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }
  uint32_t getChannels() const { return channels_; }
  int getTopRowFirst() const { return topRowFirst_; }
  int getCompressionCode() const { return compressionCode_; }
  int getFileType() const { return fileType_; }
  void setWidth(uint32_t width) { width_ = width; }
  void setHeight(uint32_t height) { height_ = height; }
  void setChannels(uint32_t channels) { channels_ = channels; }

  // The text after the last '/' of `path` (all of it when there is none);
  // with stripExtension, further cut before its last '.' if it has one.
  static std::string baseName(const std::string& path, bool stripExtension);

 protected:
  std::string name_;
  int fileType_;
  int topRowFirst_;
  int compressionCode_;
  bool verbose_;
  bool opened_;
  uint32_t width_;
  uint32_t height_;
  uint32_t channels_;
  std::vector<int> extraSampleTypes_;
};

// File-name extensions that select the image class.
extern const char* const kTiffExtension;
extern const char* const kTiffLongExtension;
extern const char* const kGridExtension;
extern const char* const kSgiExtension;

}  // namespace tessick

#endif  // TESSICK_IMAGE_FILE_H_
