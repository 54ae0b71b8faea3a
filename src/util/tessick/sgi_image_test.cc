#include "sgi_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "rgba_image_file.h"
#include "test_util/processor_fixture.h"

namespace tessick {
namespace {

std::vector<std::string>* reported = nullptr;
void collect(const char* text) {
  if (reported != nullptr) reported->push_back(text);
}

// Collects reported errors instead of ending the process.
class ErrorCapture {
 public:
  ErrorCapture() : previous_(set_image_error_handler(collect)) { reported = &texts; }
  ~ErrorCapture() {
    set_image_error_handler(previous_);
    reported = nullptr;
  }
  std::vector<std::string> texts;

 private:
  ImageErrorHandler previous_;
};

std::vector<uint8_t> compact(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out(rleBound(values.size()));
  unsigned n = rle_compact(values.data(), 2, out.data(), 1, static_cast<int>(values.size()));
  out.resize(n);
  return out;
}

TEST(SgiRunLength, CodesOfTheKnownRows) {
  EXPECT_EQ(compact({1, 2, 3, 4, 5}), std::vector<uint8_t>({131, 1, 2, 3, 1, 4, 1, 5, 0}));
  EXPECT_EQ(compact(std::vector<uint16_t>(200, 9)), std::vector<uint8_t>({126, 9, 74, 9, 0}));
  EXPECT_EQ(compact({7}), std::vector<uint8_t>({1, 7, 0}));
  EXPECT_EQ(compact({}), std::vector<uint8_t>({0}));
  // The last two values never start a literal run.
  EXPECT_EQ(compact({1, 1, 1, 2, 3}), std::vector<uint8_t>({3, 1, 1, 2, 1, 3, 0}));
}

TEST(SgiRunLength, RoundTripsAndBoundsTheExpansion) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint16_t> values(1 + random() % 400);
    for (auto& v : values) v = (random() % 4 == 0) ? random() % 256 : values.front();
    for (int bpp : {1, 2}) {
      std::vector<uint16_t> codes(rleBound(values.size()));
      unsigned n = rle_compact(values.data(), 2, codes.data(), bpp, static_cast<int>(values.size()));
      std::vector<uint16_t> back(values.size());
      ASSERT_TRUE(rle_expand(codes.data(), n, bpp, back.data(), back.size(), 2));
      ASSERT_EQ(back, values);
    }
  }
  ErrorCapture errors;
  const uint8_t tooLong[] = {5, 1, 0};
  uint16_t out[4];
  EXPECT_FALSE(rle_expand(tooLong, 3, 1, out, 4, 2));
  const uint8_t truncated[] = {0x83, 1, 2};
  EXPECT_FALSE(rle_expand(truncated, 3, 1, out, 4, 2));
  EXPECT_EQ(errors.texts.size(), 2u);
}

using SgiTest = tessick_test::ProcessorTest;

TEST_F(SgiTest, RoundTripsThroughTheImageClass) {
  for (uint32_t channels : {3u, 4u, 5u}) {
    std::string path = dir_.file("rt" + std::to_string(channels) + ".rgba");
    auto samples = tessick_test::patternSamples(37, 11, 5, channels);
    for (size_t i = 0; i < samples.size(); i += 3) samples[i] = 42;  // some runs
    {
      RGBAImageFile out(path, false);
      out.setWidth(37);
      out.setHeight(11);
      out.setChannels(channels);
      ASSERT_TRUE(out.open(true));
      for (uint32_t y = 0; y < 11; ++y) {
        ASSERT_TRUE(out.writeRow(y, reinterpret_cast<RowPixel*>(&samples[y * 37 * 5]), 37));
      }
      ASSERT_TRUE(out.close());
    }
    RGBAImageFile in(path, false);
    ASSERT_TRUE(in.open(false));
    EXPECT_EQ(in.getFileType(), kFileSgi);
    EXPECT_EQ(in.getTopRowFirst(), 0);
    EXPECT_EQ(in.getCompressionCode(), kCompressionSgiRle);
    EXPECT_EQ(in.getChannels(), channels);
    for (uint32_t y : {10u, 0u, 5u}) {
      Row row = in.readRow(y, 3, 30);
      ASSERT_TRUE(row);
      for (uint32_t i = 0; i < 30; ++i) {
        const uint8_t* s = &samples[(y * 37 + 3 + i) * 5];
        std::vector<int> expected = {s[0], s[1], s[2], channels > 3 ? s[3] : 255,
                                     channels > 4 ? s[4] : 0};
        ASSERT_EQ(std::vector<int>({row[i].r, row[i].g, row[i].b, row[i].a, row[i].x}), expected);
      }
    }
    in.close();
  }
}

TEST_F(SgiTest, RewrittenRowsAreAppendedAndCountedAsWaste) {
  std::string path = dir_.file("waste.rgba");
  SgiImage* image = iopen(path.c_str(), "w", sgiType(true, 1), 3, 10, 2, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->dim, 2);  // zsize 1
  std::vector<uint16_t> row(10, 3);
  ASSERT_EQ(putrow(image, row.data(), 0, 0), 10);
  const uint32_t firstStart = image->rowstart[0];
  const int32_t firstSize = image->rowsize[0];
  row[4] = 9;
  ASSERT_EQ(putrow(image, row.data(), 0, 0), 10);
  EXPECT_EQ(image->wastebytes, static_cast<uint32_t>(firstSize));
  EXPECT_EQ(image->rowstart[0], firstStart + static_cast<uint32_t>(firstSize));
  ASSERT_EQ(iclose(image), 0);

  image = iopen(path.c_str(), "r");
  ASSERT_NE(image, nullptr);
  std::vector<uint16_t> back(10);
  ASSERT_EQ(getrow(image, back.data(), 0, 0), 10);
  EXPECT_EQ(back, row);
  EXPECT_EQ(getrow(image, back.data(), 1, 0), -1);  // never written
  EXPECT_EQ(image->min, 3u);
  EXPECT_EQ(image->max, 9u);
  EXPECT_STREQ(image->name, "no name");
  ASSERT_EQ(iclose(image), 0);

  image = iopen(dir_.file("one.rgba").c_str(), "w", sgiType(false, 1), 3, 10, 1, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->dim, 1);
  ASSERT_EQ(iclose(image), 0);
}

TEST_F(SgiTest, WrittenHeaderAndTablesByteForByte) {
  std::string path = dir_.file("layout.rgba");
  // The descriptor stands past some bytes: the header still goes to 0.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  SgiImage* image = iopen_fd(fd, "w", sgiType(true, 1), 3, 3, 2, 3);
  ASSERT_NE(image, nullptr);
  const std::string longName(85, 'n');
  set_image_name(image, longName.c_str());
  set_image_colormap(image, 5);
  // Rows written y by y, channel by channel: row (y, z) holds 10y + z + 1
  // three times, coded as 3, value, 0.
  for (unsigned y = 0; y < 2; ++y) {
    for (unsigned z = 0; z < 3; ++z) {
      std::vector<uint16_t> row(3, static_cast<uint16_t>(10 * y + z + 1));
      ASSERT_EQ(putrow(image, row.data(), y, z), 3);
    }
  }
  ASSERT_EQ(iclose(image), 0);

  const std::string bytes = tessick_test::readFile(path);
  ASSERT_EQ(bytes.size(), 512u + 2 * 6 * 4 + 6 * 3);
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  EXPECT_EQ(u16(0), 474);
  EXPECT_EQ(u16(2), 0x0101);  // run-length, one byte per value
  EXPECT_EQ(u16(4), 3);
  EXPECT_EQ(std::vector<int>({u16(6), u16(8), u16(10)}), std::vector<int>({3, 2, 3}));
  EXPECT_EQ(u32(12), 1u);   // min
  EXPECT_EQ(u32(16), 13u);  // max
  EXPECT_EQ(u32(20), 0u);   // waste
  EXPECT_EQ(bytes.substr(24, 80), std::string(80, 'n'));
  EXPECT_EQ(u32(104), 5u);
  EXPECT_EQ(bytes.substr(108, 404), std::string(404, '\0'));
  const uint32_t data = 512 + 2 * 6 * 4;
  for (unsigned y = 0; y < 2; ++y) {
    for (unsigned z = 0; z < 3; ++z) {
      const size_t index = y + z * 2;
      const uint32_t start = data + 3 * (y * 3 + z);
      EXPECT_EQ(u32(512 + 4 * index), start) << index;
      EXPECT_EQ(u32(512 + 24 + 4 * index), 3u) << index;
      EXPECT_EQ(bytes.substr(start, 3), std::string({3, char(10 * y + z + 1), 0})) << index;
    }
  }
}

TEST_F(SgiTest, RowReadRefusalsInOrder) {
  // Verbatim files with a hand-made header: 4 x 2 x 1, dimension 2.
  auto file = [&](uint16_t type, uint16_t dim) {
    std::string header(512 + 16, '\0');
    const uint16_t fields[] = {474, type, dim, 4, 2, 1};
    std::memcpy(&header[0], fields, sizeof fields);
    std::string path = dir_.file("refuse" + std::to_string(type) + "_" + std::to_string(dim));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, header.data(), header.size()), ssize_t(header.size()));
    ::close(fd);
    return path;
  };
  const struct {
    uint16_t type, dim;
    unsigned y;
    const char* text;
  } cases[] = {
      {0x0001, 2, 2, "img_seek: row number out of range\n"},
      {0x0003, 2, 2, "img_seek: row number out of range\n"},
      {0x0003, 2, 1, "getrow: weird bpp\n"},
      {0x0203, 2, 1, "img_seek: weird image type\n"},
      {0x0001, 4, 1, "img_seek: weird dim\n"},
  };
  for (const auto& c : cases) {
    ErrorCapture errors;
    SgiImage* image = iopen(file(c.type, c.dim).c_str(), "r");
    ASSERT_NE(image, nullptr);
    uint16_t row[4];
    EXPECT_EQ(getrow(image, row, c.y, 0), -1) << c.text;
    EXPECT_EQ(errors.texts, std::vector<std::string>{c.text});
    iclose(image);
  }
}

TEST_F(SgiTest, RefusalsAreReported) {
  ErrorCapture errors;
  std::string path = dir_.file("never.rgba");
  EXPECT_EQ(iopen(path.c_str(), "r+"), nullptr);
  EXPECT_EQ(errors.texts, std::vector<std::string>{"iopen: read/write mode not supported\n"});
  EXPECT_FALSE(tessick_test::fileExists(path));
  EXPECT_EQ(iopen(path.c_str(), "r"), nullptr);  // missing: nothing reported
  EXPECT_EQ(errors.texts.size(), 1u);
  std::string junk = dir_.file("junk.rgba");
  int fd = ::open(junk.c_str(), O_WRONLY | O_CREAT, 0644);
  std::vector<char> zeros(600, 0);
  ASSERT_EQ(::write(fd, zeros.data(), zeros.size()), 600);
  ::close(fd);
  EXPECT_EQ(iopen(junk.c_str(), "r"), nullptr);
  EXPECT_EQ(errors.texts.back(), "iopen: bad magic in image file 0\n");
  // A run-length header announcing 65535 x 65535 rows in a short file: the
  // tables are never allocated.
  const uint16_t huge[] = {474, 0x0101, 3, 1, 65535, 65535};
  fd = ::open(junk.c_str(), O_WRONLY);
  ASSERT_EQ(::write(fd, huge, sizeof huge), ssize_t(sizeof huge));
  ::close(fd);
  EXPECT_EQ(iopen(junk.c_str(), "r"), nullptr);
  EXPECT_EQ(errors.texts.back(), "iopen: error on read of rowstart\n");
}

TEST_F(SgiTest, ReadsFilesWrittenByImageMagick) {
  // ImageMagick writes the other byte order (big-endian), bottom row first.
  auto tiff = input(23, 9, 4);
  tiff->close();
  struct Case {
    std::vector<std::string> options;
    int compression;
  };
  const Case cases[] = {{{"-compress", "RLE"}, kCompressionSgiRle},
                        {{"-compress", "None"}, kCompressionNone},
                        {{"-depth", "16"}, -1}};
  int n = 0;
  for (const Case& c : cases) {
    std::string sgi = dir_.file("im" + std::to_string(n++) + ".sgi");
    std::vector<std::string> argv = {"/usr/bin/convert", path_};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(sgi);
    ASSERT_EQ(tessick_test::runProgram(argv), 0);
    RGBAImageFile file(sgi, false);
    ASSERT_TRUE(file.open(false)) << sgi;
    if (c.compression >= 0) {
      EXPECT_EQ(file.getCompressionCode(), c.compression) << sgi;
    }
    ASSERT_EQ(file.getWidth(), 23u);
    ASSERT_EQ(file.getHeight(), 9u);
    ASSERT_EQ(file.getChannels(), 4u);
    for (uint32_t y = 0; y < 9; ++y) {
      Row row = file.readRow(y, 0, 23);
      ASSERT_TRUE(row);
      for (uint32_t x = 0; x < 23; ++x) {
        const uint8_t* s = &samples_[((8 - y) * 23 + x) * 4];
        ASSERT_EQ(std::vector<int>({row[x].r, row[x].g, row[x].b, row[x].a}),
                  std::vector<int>({s[0], s[1], s[2], s[3]}))
            << sgi << " " << x << "," << y;
      }
    }
    file.close();
  }
}

}  // namespace
}  // namespace tessick
