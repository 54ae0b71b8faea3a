#include "test_util/tiff_maker.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "test/support/files.h"

namespace tessick_test {

bool writeTiff(const std::string& path, const TiffSpec& spec, const std::vector<uint8_t>& samples) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, spec.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, spec.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, spec.compression);
  if (spec.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation);
  if (spec.writeExtraSamples) {
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(spec.extraSamples.size()),
                 spec.extraSamples.data());
  }
  const size_t rowBytes = static_cast<size_t>(spec.width) * spec.channels * spec.bitsPerSample / 8;
  bool ok = true;
  if (spec.tileSize != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, spec.tileSize);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, spec.tileSize);
    std::vector<uint8_t> tile(TIFFTileSize(tif), 0);
    for (uint32_t y = 0; ok && y < spec.height; y += spec.tileSize) {
      for (uint32_t x = 0; ok && x < spec.width; x += spec.tileSize) {
        ok = TIFFWriteTile(tif, tile.data(), x, y, 0, 0) >= 0;
      }
    }
  } else {
    if (spec.rowsPerStrip != 0) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.rowsPerStrip);
    std::vector<uint8_t> row(std::max<size_t>(rowBytes, TIFFScanlineSize(tif)), 0);
    if (spec.planar == PLANARCONFIG_SEPARATE) {
      for (uint16_t s = 0; ok && s < spec.channels; ++s) {
        for (uint32_t y = 0; ok && y < spec.height; ++y) {
          ok = TIFFWriteScanline(tif, row.data(), y, s) >= 0;
        }
      }
    } else {
      for (uint32_t y = 0; ok && y < spec.height; ++y) {
        size_t offset = y * rowBytes;
        if (offset + rowBytes <= samples.size()) {
          std::memcpy(row.data(), samples.data() + offset, rowBytes);
        }
        ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
      }
    }
  }
  TIFFClose(tif);
  return ok;
}

std::string withTag(const std::string& bytes, uint16_t tag, uint32_t value) {
  auto get = [&](size_t at, int size) {
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  if (bytes.size() < 8 || bytes.compare(0, 2, "II") != 0) return std::string();
  const size_t directory = get(4, 4);
  if (directory + 2 > bytes.size()) return std::string();
  const uint32_t entries = get(directory, 2);
  for (uint32_t e = 0; e < entries; ++e) {
    const size_t at = directory + 2 + e * size_t{12};
    if (at + 12 > bytes.size()) return std::string();
    if (get(at, 2) != tag) continue;
    std::string changed = bytes;
    const char entry[] = {TIFF_LONG, 0, 1, 0, 0, 0};  // type LONG, count 1
    changed.replace(at + 2, 6, entry, 6);
    for (int i = 0; i < 4; ++i) changed[at + 8 + i] = static_cast<char>(value >> (8 * i));
    return changed;
  }
  return std::string();
}

bool writePaddedTiffClaimingWidth(const std::string& path, uint16_t compression,
                                  uint32_t claimedWidth) {
  TiffSpec spec;
  spec.width = 64;
  spec.height = 32;
  spec.compression = compression;
  spec.rowsPerStrip = 32;
  if (!writeTiff(path, spec, patternSamples(64, 32, 3, 4))) return false;
  // The width entry rewritten by libtiff itself, then the padding.
  TIFF* tif = TIFFOpen(path.c_str(), "r+");
  if (tif == nullptr) return false;
  const bool rewritten = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, claimedWidth) == 1 &&
                         TIFFRewriteDirectory(tif) == 1;
  TIFFClose(tif);
  if (!rewritten) return false;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << std::string(256 * 1024, '\0');
  return bool(out.flush());
}

bool writeSparseTiffClaimingWidth(const std::string& path, uint32_t claimedWidth) {
  TiffSpec spec;
  spec.width = 64;
  if (!writeTiff(path, spec, patternSamples(64, 1, 3, 5))) return false;
  const uint64_t stripBytes = uint64_t{claimedWidth} * 3;
  if (stripBytes > UINT32_MAX) return false;
  std::string bytes = withTag(qel_test::readFile(path), TIFFTAG_IMAGEWIDTH, claimedWidth);
  bytes = withTag(bytes, TIFFTAG_STRIPBYTECOUNTS, static_cast<uint32_t>(stripBytes));
  if (bytes.empty()) return false;
  qel_test::writeFile(path, bytes);
  // The strip starts right after the 8-byte header; the rest is a hole.
  return ::truncate(path.c_str(), static_cast<off_t>(8 + stripBytes)) == 0;
}

std::vector<uint8_t> patternSamples(uint32_t width, uint32_t height, uint32_t channels,
                                    uint32_t seed) {
  std::vector<uint8_t> samples(static_cast<size_t>(width) * height * channels);
  uint32_t state = seed * 2654435761u + 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    state = state * 1103515245u + 12345u;
    samples[i] = static_cast<uint8_t>(state >> 16);
  }
  return samples;
}

bool readTiff(const std::string& path, TiffContents& c) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &c.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &c.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &c.channels);
  uint16_t count = 0;
  uint16_t* types = nullptr;
  c.hasExtraSamples = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) == 1;
  c.extraSamples.assign(types, types + (types ? count : 0));
  char* description = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description) {
    c.description = description;
  }
  const size_t rowBytes = static_cast<size_t>(c.width) * c.channels;
  c.samples.assign(rowBytes * c.height, 0);
  std::vector<uint8_t> row(TIFFScanlineSize(tif));
  bool ok = row.size() >= rowBytes;
  for (uint32_t y = 0; ok && y < c.height; ++y) {
    ok = TIFFReadScanline(tif, row.data(), y, 0) >= 0;
    if (ok) std::memcpy(c.samples.data() + y * rowBytes, row.data(), rowBytes);
  }
  TIFFClose(tif);
  return ok;
}

TempDir::TempDir() : path_(qel_test::makeTempDir("tessick_test")) {}

TempDir::~TempDir() { qel_test::removeTree(path_); }

std::vector<std::string> TempDir::list(const std::string& dir) const {
  std::vector<std::string> names = qel_test::listDir(dir.empty() ? path_ : path_ + "/" + dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessick_test
