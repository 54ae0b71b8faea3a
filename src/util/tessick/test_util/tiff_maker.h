// Test helpers: TIFF files made and read with libtiff directly, and a
// temporary directory.
#ifndef TESSICK_TEST_UTIL_TIFF_MAKER_H_
#define TESSICK_TEST_UTIL_TIFF_MAKER_H_

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessick_test {

// How to write a test TIFF. Samples are 8-bit, row-major, top row first,
// `channels` per pixel (for other bit depths the bytes are written as is).
struct TiffSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  uint16_t channels = 3;
  uint16_t bitsPerSample = 8;
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t orientation = 0;   // 0: no tag
  uint32_t rowsPerStrip = 0;  // 0: libtiff's default
  uint32_t tileSize = 0;      // non-zero: tiled, square tiles
  bool writeExtraSamples = false;
  std::vector<uint16_t> extraSamples;
};

// Writes `samples` as a TIFF file; false on any libtiff failure.
bool writeTiff(const std::string& path, const TiffSpec& spec, const std::vector<uint8_t>& samples);

// `bytes` (a little-endian TIFF) with the entry of `tag` in its first
// directory made one LONG of `value`, as a damaged header would have it;
// empty when there is no such entry or the bytes are not such a TIFF.
std::string withTag(const std::string& bytes, uint16_t tag, uint32_t value);

// Writes a 64x32 RGB file compressed with `compression` whose header then
// claims rows `claimedWidth` pixels wide, with 256 KiB of zeros appended:
// large enough for any bound taken from the file's size, though its strips
// decode to 64-pixel rows only. False on any failure.
bool writePaddedTiffClaimingWidth(const std::string& path, uint16_t compression,
                                  uint32_t claimedWidth);

// Writes a one-row uncompressed RGB file whose header claims rows
// `claimedWidth` pixels wide, in one strip of their size, and whose size
// then reaches the strip's end through a hole: a few kilobytes on disk for
// a file as large as its header says. False on any failure.
bool writeSparseTiffClaimingWidth(const std::string& path, uint32_t claimedWidth);

// Varied but reproducible samples for a width x height x channels image.
std::vector<uint8_t> patternSamples(uint32_t width, uint32_t height, uint32_t channels,
                                    uint32_t seed = 1);

struct TiffContents {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t channels = 0;
  std::vector<uint16_t> extraSamples;  // the tag's entries, if any
  bool hasExtraSamples = false;
  std::string description;
  std::vector<uint8_t> samples;  // as stored, row-major
};

// Reads an 8-bit contiguous stripped TIFF; false when it can't.
bool readTiff(const std::string& path, TiffContents& contents);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in `dir` (relative to path()), sorted.
  std::vector<std::string> list(const std::string& dir = "") const;

 private:
  std::string path_;
};

}  // namespace tessick_test

#endif  // TESSICK_TEST_UTIL_TIFF_MAKER_H_
