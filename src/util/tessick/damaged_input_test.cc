// Damaged input files: SGI images, TIFF images and ".bfg" grid files as a
// torn copy or a bad disk leaves them. Opening and reading such a file ends
// in a logged refusal or in rows of the announced size, never in a crash, a
// read outside a buffer or an allocation the file's size doesn't justify.
//
// Good files are made by the tool's own writers (or libtiff), then cut at
// every offset, changed at every offset and damaged by seeded random runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bfg_image_file.h"
#include "qel_util/log.h"
#include "rgba_image_file.h"
#include "sgi_image.h"
#include "test/support/log_capture.h"
#include "test_util/tiff_maker.h"
#include "test_util/tool_runner.h"
#include "tiff_image_file.h"

namespace tessick {
namespace {

using tessick_test::TempDir;
using tessick_test::TiffSpec;
using tessick_test::withTag;

struct Damage {
  std::string name;
  std::string bytes;
};

// Every cut, a few changed values at every offset, and seeded random runs
// of changes, insertions and erasures.
std::vector<Damage> damagedCopies(const std::string& good, uint32_t seed, int runs) {
  std::vector<Damage> out;
  for (size_t at = 0; at < good.size(); ++at) {
    out.push_back({"cut at " + std::to_string(at), good.substr(0, at)});
    for (char c : {'\0', '\xff', '\x7f', static_cast<char>(good[at] ^ 0x01)}) {
      if (good[at] == c) continue;
      std::string bytes = good;
      bytes[at] = c;
      out.push_back({"byte " + std::to_string(at) + " set to " + std::to_string(c & 0xff), bytes});
    }
  }
  std::mt19937 random(seed);
  for (int n = 0; n < runs; ++n) {
    std::string bytes = good;
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < changes && !bytes.empty(); ++k) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<char>(random()); break;
        case 1: bytes.insert(at, 1 + random() % 4, static_cast<char>(random())); break;
        default: bytes.erase(at, 1 + random() % 16); break;
      }
    }
    out.push_back({"random run " + std::to_string(n), bytes});
  }
  return out;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// At most this many rows of a damaged file are read: a damaged height may
// announce 65535 or 4 billion rows.
const uint32_t kRowsRead = 64;

// Opens `file` and reads its rows, forwards then a few backwards (so
// strips are decoded again); a good file must read back `expected`.
// True when the file opened.
bool openAndRead(ImageFile& file, const std::vector<uint8_t>* expected) {
  if (!file.open(false)) {
    EXPECT_EQ(expected, nullptr) << "the good file opens";
    return false;
  }
  const uint32_t width = file.getWidth();
  const uint32_t rows = std::min(file.getHeight(), kRowsRead);
  std::vector<uint32_t> order;
  for (uint32_t r = 0; r < rows; ++r) order.push_back(r);
  for (uint32_t r = rows; r-- > 0 && r + 4 > rows;) order.push_back(r);
  for (uint32_t r : order) {
    Row row = file.readRow(r, 0, width);
    if (expected == nullptr) continue;
    EXPECT_TRUE(row) << "row " << r;
    for (uint32_t i = 0; row && i < width; ++i) {
      const size_t at = (static_cast<size_t>(r) * width + i) * file.getChannels();
      EXPECT_EQ(row[i].r, (*expected)[at]) << "row " << r << " pixel " << i;
      EXPECT_EQ(row[i].b, (*expected)[at + 2]) << "row " << r << " pixel " << i;
    }
  }
  // A half-read file closes cleanly.
  file.close();
  return true;
}

std::vector<std::string>* reported = nullptr;
void collect(const char* text) {
  if (reported != nullptr) reported->push_back(text);
}

// SGI errors are collected instead of ending the process; libtiff's are
// silenced (each damaged file would print several).
class DamagedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSgi_ = set_image_error_handler(collect);
    reported = &errors_;
    previousTiff_ = TIFFSetErrorHandler(nullptr);
  }
  void TearDown() override {
    set_image_error_handler(previousSgi_);
    reported = nullptr;
    TIFFSetErrorHandler(previousTiff_);
  }

  TempDir dir_;
  std::vector<std::string> errors_;

 private:
  ImageErrorHandler previousSgi_ = nullptr;
  TIFFErrorHandler previousTiff_ = nullptr;
};

TEST_F(DamagedInputTest, SgiFiles) {
  const uint32_t width = 9, height = 4, channels = 4;
  const std::vector<uint8_t> samples = tessick_test::patternSamples(width, height, channels, 5);
  // The tool's run-length writer; rows go bottom up, as the class numbers them.
  const std::string rle = dir_.file("good.rgba");
  {
    RGBAImageFile out(rle, false);
    out.setWidth(width);
    out.setHeight(height);
    out.setChannels(channels);
    ASSERT_TRUE(out.open(true));
    for (uint32_t r = 0; r < height; ++r) {
      std::vector<RowPixel> row(width);
      for (uint32_t i = 0; i < width; ++i) {
        const uint8_t* s = &samples[(r * width + i) * channels];
        row[i] = RowPixel{s[0], s[1], s[2], s[3], 0};
      }
      ASSERT_TRUE(out.writeRow(r, row.data(), width));
    }
    ASSERT_TRUE(out.close());
  }
  // A verbatim file with 2-byte values, written through the low-level calls.
  const std::string verbatim = dir_.file("verbatim.rgba");
  {
    SgiImage* image = iopen(verbatim.c_str(), "w", sgiType(false, 2), 3, width, height, channels);
    ASSERT_NE(image, nullptr);
    std::vector<uint16_t> values(width);
    for (uint32_t z = 0; z < channels; ++z) {
      for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t i = 0; i < width; ++i) {
          values[i] = static_cast<uint16_t>(samples[(r * width + i) * channels + z] << 8);
        }
        ASSERT_EQ(putrow(image, values.data(), r, z), static_cast<int>(width));
      }
    }
    ASSERT_EQ(iclose(image), 0);
  }
  for (const std::string& good : {rle, verbatim}) {
    const std::string bytes = tessick_test::readFile(good);
    ASSERT_GT(bytes.size(), 512u);
    errors_.clear();
    {
      SCOPED_TRACE(good + " as written");
      RGBAImageFile file(good, false);
      openAndRead(file, &samples);
      ASSERT_TRUE(errors_.empty());
    }
    const std::string damaged = dir_.file("damaged.rgba");
    std::vector<Damage> copies = damagedCopies(bytes, 17, 400);
    // The magic of the other byte order: every field then reads swapped.
    std::string swapped = bytes;
    std::swap(swapped[0], swapped[1]);
    copies.push_back({"magic of the other byte order", swapped});
    for (const Damage& d : copies) {
      SCOPED_TRACE(good + ": " + d.name);
      writeBytes(damaged, d.bytes);
      RGBAImageFile file(damaged, false);
      openAndRead(file, nullptr);
    }
  }
}

// Each size field of the header, and the first entries of the row tables,
// set to values from 0 to the largest.
TEST_F(DamagedInputTest, SgiSizeFieldsOutOfRange) {
  const std::string name = dir_.file("good.rgba");
  {
    RGBAImageFile out(name, false);
    out.setWidth(5);
    out.setHeight(3);
    out.setChannels(3);
    ASSERT_TRUE(out.open(true));
    std::vector<RowPixel> row(5, RowPixel{1, 2, 3, 4, 5});
    for (uint32_t r = 0; r < 3; ++r) ASSERT_TRUE(out.writeRow(r, row.data(), 5));
    ASSERT_TRUE(out.close());
  }
  const std::string good = tessick_test::readFile(name);
  struct Field {
    size_t at;
    size_t size;
  };
  // type, dim, xsize, ysize, zsize; then the first row start and row size.
  const Field fields[] = {{2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {512, 4}, {512 + 9 * 4, 4}};
  const uint32_t values[] = {0,     1,     2,      3,      4,          5,         0xff,
                             0x100, 0x101, 0x102,  0x7fff, 0xffff,     0x10000,   0x7fffffff,
                             0x80000000, 0xfffffffe, 0xffffffff};
  const std::string damaged = dir_.file("damaged.rgba");
  for (const Field& f : fields) {
    for (uint32_t value : values) {
      if (f.size == 2 && value > 0xffff) continue;
      SCOPED_TRACE("field at " + std::to_string(f.at) + " = " + std::to_string(value));
      std::string bytes = good;
      if (f.size == 2) {
        const uint16_t v = static_cast<uint16_t>(value);
        bytes.replace(f.at, 2, reinterpret_cast<const char*>(&v), 2);
      } else {
        bytes.replace(f.at, 4, reinterpret_cast<const char*>(&value), 4);
      }
      writeBytes(damaged, bytes);
      RGBAImageFile file(damaged, false);
      openAndRead(file, nullptr);
    }
  }
}

TEST_F(DamagedInputTest, TiffFiles) {
  const uint32_t width = 7, height = 6;
  for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_PACKBITS,
                               COMPRESSION_ADOBE_DEFLATE}) {
    TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.channels = 4;
    spec.compression = compression;
    spec.rowsPerStrip = 2;
    const std::vector<uint8_t> samples =
        tessick_test::patternSamples(width, height, spec.channels, compression);
    const std::string good = dir_.file("good.tif");
    ASSERT_TRUE(tessick_test::writeTiff(good, spec, samples));
    {
      SCOPED_TRACE("compression " + std::to_string(compression) + " as written");
      TIFFImageFile file(good, false);
      openAndRead(file, &samples);
    }
    const std::string damaged = dir_.file("damaged.tif");
    for (const Damage& d : damagedCopies(tessick_test::readFile(good), compression, 300)) {
      SCOPED_TRACE("compression " + std::to_string(compression) + ": " + d.name);
      writeBytes(damaged, d.bytes);
      TIFFImageFile file(damaged, false);
      openAndRead(file, nullptr);
    }
  }
}

const uint16_t kSizeTags[] = {TIFFTAG_IMAGEWIDTH,      TIFFTAG_IMAGELENGTH,  TIFFTAG_SAMPLESPERPIXEL,
                              TIFFTAG_BITSPERSAMPLE,   TIFFTAG_ROWSPERSTRIP, TIFFTAG_STRIPOFFSETS,
                              TIFFTAG_STRIPBYTECOUNTS};
const uint32_t kSizeValues[] = {0u,      1u,        2u,          0xffffu,
                                0x10000u, 0x1000000u, 0x7fffffffu, 0xffffffffu};

std::string smallTiff(const std::string& path, uint16_t compression) {
  TiffSpec spec;
  spec.width = 7;
  spec.height = 6;
  spec.channels = 3;
  spec.compression = compression;
  spec.rowsPerStrip = 2;
  EXPECT_TRUE(tessick_test::writeTiff(path, spec, tessick_test::patternSamples(7, 6, 3, 9)));
  return tessick_test::readFile(path);
}

// The tags that size the image and its strips, each set to values from 0
// to 2^32-1: a damaged size must not turn into a huge row buffer.
TEST_F(DamagedInputTest, TiffSizeTagsOutOfRange) {
  for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
    const std::string bytes = smallTiff(dir_.file("good.tif"), compression);
    for (uint16_t tag : kSizeTags) {
      for (uint32_t value : kSizeValues) {
        SCOPED_TRACE("compression " + std::to_string(compression) + ", tag " +
                     std::to_string(tag) + " = " + std::to_string(value));
        const std::string damaged = withTag(bytes, tag, value);
        ASSERT_FALSE(damaged.empty());
        writeBytes(dir_.file("damaged.tif"), damaged);
        TIFFImageFile file(dir_.file("damaged.tif"), false);
        const bool opened = openAndRead(file, nullptr);
        // A row far beyond what the file can hold is refused at the open.
        if (tag == TIFFTAG_IMAGEWIDTH && value >= 0x1000000u) {
          EXPECT_FALSE(opened);
        }
      }
    }
  }
}

// A compressed file with a wider row in its header and zeros appended: the
// padding makes the file large enough for any bound taken from its size,
// but its strips decode to the old row only. It is refused at the open,
// before a buffer of the claimed width exists.
TEST_F(DamagedInputTest, PaddedCompressedFileClaimingAWiderRow) {
  const uint32_t claimedWidth = 40000000;  // 120 MB rows
  for (uint16_t compression :
       {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW, COMPRESSION_PACKBITS}) {
    SCOPED_TRACE("compression " + std::to_string(compression));
    const std::string name = dir_.file("padded.tif");
    ASSERT_TRUE(tessick_test::writePaddedTiffClaimingWidth(name, compression, claimedWidth));
    qel_test::LogCapture log;
    TIFFImageFile file(name, false);
    EXPECT_FALSE(file.open(false));
    EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                             "Image width (40000000) of " + name +
                                 " does not match its data. Cannot continue."))
        << ::testing::PrintToString(log.text());
  }
}

// Good files whose rows are too large to be trusted unchecked: the check
// decodes part of the first strip, and the rows still read back whole.
TEST_F(DamagedInputTest, WideRowsStillRead) {
  const std::vector<uint8_t> samples = tessick_test::patternSamples(400000, 3, 3, 8);
  for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW}) {
    SCOPED_TRACE("compression " + std::to_string(compression));
    TiffSpec spec;
    spec.width = 400000;  // 1.2 MB rows
    spec.height = 3;
    spec.compression = compression;
    spec.rowsPerStrip = 2;
    const std::string name = dir_.file("wide.tif");
    ASSERT_TRUE(tessick_test::writeTiff(name, spec, samples));
    TIFFImageFile file(name, false);
    EXPECT_TRUE(openAndRead(file, &samples));
  }
}

// The whole program on such files: a result (0), a refused input (1) or a
// failed run (255), within a time limit.
TEST_F(DamagedInputTest, ProgramRunsOnDamagedSizes) {
  ASSERT_EQ(std::system(("mkdir -p " + dir_.path() + "/data/volatile/tmp").c_str()), 0);
  const std::string bytes = smallTiff(dir_.file("good.tif"), COMPRESSION_LZW);
  std::vector<Damage> inputs;
  for (uint16_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) {
    for (uint32_t value : {0x10000u, 0xffffffffu}) {
      inputs.push_back({"tag " + std::to_string(tag) + " = " + std::to_string(value),
                        withTag(bytes, tag, value)});
    }
  }
  // One strip announced for 2^32-1 rows.
  inputs.push_back({"height and rows per strip 2^32-1",
                    withTag(withTag(bytes, TIFFTAG_IMAGELENGTH, 0xffffffffu),
                            TIFFTAG_ROWSPERSTRIP, 0xffffffffu)});
  const std::vector<std::vector<std::string>> runs = {
      {"-i", "in.tif", "-o", "out.tif"}, {"-i", "in.tif", "-o", "out.tif", "-f", "5,4", "-s"}};
  for (const Damage& d : inputs) {
    for (const auto& args : runs) {
      SCOPED_TRACE(d.name + ", " + ::testing::PrintToString(args));
      writeBytes(dir_.file("in.tif"), d.bytes);
      tessick_test::RunResult r =
          tessick_test::runTessick(args, dir_.path(), {{"QELPERSDIR", dir_.path()}}, {},
                                   {"/usr/bin/timeout", "-s", "KILL", "60"});
      EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255) << r.status << " " << r.err;
    }
  }
}

// Tiles of different sizes in a 2 x 2 grid: the grid file damaged, then
// each tile cut short under an intact grid file.
TEST_F(DamagedInputTest, GridFiles) {
  const uint32_t widths[] = {3, 4, 3, 5};
  const uint32_t heights[] = {2, 2, 3, 1};
  std::string grid = "4\n2\n";
  std::vector<std::string> tiles;
  for (int i = 0; i < 4; ++i) {
    TiffSpec spec;
    spec.width = widths[i];
    spec.height = heights[i];
    spec.channels = 3;
    spec.compression = i % 2 == 0 ? COMPRESSION_NONE : COMPRESSION_LZW;
    tiles.push_back(dir_.file("tile" + std::to_string(i) + ".tif"));
    ASSERT_TRUE(tessick_test::writeTiff(
        tiles.back(), spec, tessick_test::patternSamples(spec.width, spec.height, 3, i + 1)));
    grid += tiles.back() + "\n";
  }
  const std::string gridName = dir_.file("grid.bfg");
  writeBytes(gridName, grid);
  {
    BFGImageFile file(gridName, false);
    ASSERT_TRUE(file.open(false));
    EXPECT_EQ(file.getWidth(), 7u);
    EXPECT_EQ(file.getHeight(), 5u);
    openAndRead(file, nullptr);
  }
  std::vector<Damage> damaged = damagedCopies(grid, 23, 300);
  // Tile names that aren't TIFF files: a device, a folder, the grid file.
  for (const std::string& name : {std::string("/dev/zero"), dir_.path(), gridName, std::string()}) {
    std::string text = grid;
    text.replace(text.find(tiles[1]), tiles[1].size(), name);
    damaged.push_back({"tile named " + name, text});
  }
  for (const char* text : {"-1", "0", "4294967297", "99999999999999999999", "\n", "2\n", ""}) {
    for (size_t at : {size_t{0}, size_t{2}, grid.size()}) {
      damaged.push_back({std::string("insert ") + text, grid.substr(0, at) + text + grid.substr(at)});
    }
  }
  for (const Damage& d : damaged) {
    SCOPED_TRACE("grid file: " + d.name);
    writeBytes(gridName, d.bytes);
    BFGImageFile file(gridName, false);
    openAndRead(file, nullptr);
  }
  writeBytes(gridName, grid);
  for (const std::string& tile : tiles) {
    const std::string good = tessick_test::readFile(tile);
    for (size_t at = 0; at < good.size(); ++at) {
      SCOPED_TRACE(tile + " cut at " + std::to_string(at));
      writeBytes(tile, good.substr(0, at));
      BFGImageFile file(gridName, false);
      openAndRead(file, nullptr);
    }
    writeBytes(tile, good);
  }
}

}  // namespace
}  // namespace tessick
