#include "tiff_image_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "test/support/file_size_limit.h"
#include "test/support/log_capture.h"
#include "test_util/tiff_maker.h"
#include "test_util/tool_runner.h"

namespace tessick {
namespace {

using tessick_test::TiffSpec;

// Every pixel of `file` read row by row, in the given row order, as
// R,G,B,A,X bytes per pixel, rows in file order.
std::vector<uint8_t> readAll(ImageFile& file, bool backwards = false) {
  const uint32_t w = file.getWidth();
  const uint32_t h = file.getHeight();
  std::vector<uint8_t> all(static_cast<size_t>(w) * h * 5);
  for (uint32_t i = 0; i < h; ++i) {
    uint32_t y = backwards ? h - 1 - i : i;
    Row row = file.readRow(y, 0, w);
    EXPECT_TRUE(row) << "row " << y;
    if (!row) return {};
    std::memcpy(all.data() + static_cast<size_t>(y) * w * 5, row.get(), w * 5);
  }
  return all;
}

// The samples as RowPixel bytes (A 255 and X 0 where absent).
std::vector<uint8_t> asPixels(const std::vector<uint8_t>& samples, uint32_t channels) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < samples.size(); i += channels) {
    for (uint32_t s = 0; s < 5; ++s) {
      out.push_back(s < channels ? samples[i + s] : (s == 3 ? 255 : 0));
    }
  }
  return out;
}

TEST(TIFFImageFile, ReadsPixelsAndExtraSampleTypes) {
  tessick_test::TempDir dir;
  struct Case {
    uint16_t channels;
    bool tag;
    std::vector<uint16_t> extra;
    std::vector<int> expectedTypes;
  };
  const Case cases[] = {
      {3, false, {}, {}},
      {4, false, {}, {kUnassociatedAlpha}},
      {4, true, {EXTRASAMPLE_UNSPECIFIED}, {kUnspecifiedSample}},
      {4, true, {EXTRASAMPLE_ASSOCALPHA}, {kAssociatedAlpha}},
      {5, true, {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED},
       {kUnassociatedAlpha, kUnspecifiedSample}},
  };
  for (const Case& c : cases) {
    TiffSpec spec;
    spec.width = 7;
    spec.height = 5;
    spec.channels = c.channels;
    spec.writeExtraSamples = c.tag;
    spec.extraSamples = c.extra;
    auto samples = tessick_test::patternSamples(7, 5, c.channels, c.channels);
    std::string path = dir.file("in" + std::to_string(c.channels) + ".tif");
    ASSERT_TRUE(tessick_test::writeTiff(path, spec, samples));
    TIFFImageFile file(path, false);
    ASSERT_TRUE(file.open(false));
    EXPECT_EQ(file.getFileType(), kFileTiff);
    EXPECT_EQ(file.getTopRowFirst(), 1);
    EXPECT_EQ(file.getChannels(), c.channels);
    EXPECT_EQ(file.getCompressionCode(), kCompressionNone);
    EXPECT_EQ(file.getExtraSampleTypes(), c.expectedTypes);
    EXPECT_EQ(readAll(file), asPixels(samples, c.channels));
    Row part = file.readRow(2, 3, 2);
    ASSERT_TRUE(part);
    EXPECT_EQ(part[0].r, samples[(2 * 7 + 3) * c.channels]);
    EXPECT_TRUE(file.close());
  }
}

TEST(TIFFImageFile, WritesTheTagsAndReadsBack) {
  tessick_test::TempDir dir;
  struct Case {
    uint32_t channels;
    std::vector<int> types;
    bool hasTag;
    std::vector<uint16_t> tag;
  };
  const Case cases[] = {
      {3, {}, false, {}},
      {4, {}, true, {EXTRASAMPLE_UNASSALPHA}},
      {5, {}, false, {}},
      {4, {kUnspecifiedSample}, true, {EXTRASAMPLE_UNSPECIFIED}},
      {4, {kAssociatedAlpha}, true, {EXTRASAMPLE_ASSOCALPHA}},
      // Never more entries than extra samples.
      {4, {kUnassociatedAlpha, kUnspecifiedSample}, true, {EXTRASAMPLE_UNASSALPHA}},
      {3, {kUnassociatedAlpha}, false, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("out" + std::to_string(n++) + ".tif");
    TIFFImageFile out(path, false);
    out.setWidth(6);
    out.setHeight(4);
    out.setChannels(c.channels);
    out.setExtraSampleTypes(c.types);
    ASSERT_TRUE(out.open(true));
    auto samples = tessick_test::patternSamples(6, 4, c.channels, n);
    auto pixels = asPixels(samples, c.channels);
    for (uint32_t y = 0; y < 4; ++y) {
      ASSERT_TRUE(out.writeRow(y, reinterpret_cast<RowPixel*>(pixels.data() + y * 6 * 5), 6));
    }
    ASSERT_TRUE(out.close());

    tessick_test::TiffContents got;
    ASSERT_TRUE(tessick_test::readTiff(path, got));
    EXPECT_EQ(got.samples, samples) << n;
    EXPECT_EQ(got.hasExtraSamples, c.hasTag) << n;
    EXPECT_EQ(got.extraSamples, c.tag) << n;
    EXPECT_EQ(got.description, "Created by the Orvane Tessick.");

    TIFFImageFile back(path, false);
    ASSERT_TRUE(back.open(false));
    EXPECT_EQ(back.getWidth(), 6u);
    EXPECT_EQ(back.getHeight(), 4u);
    EXPECT_EQ(readAll(back), pixels);
    back.close();
  }
}

TEST(TIFFImageFile, VerboseOpensTraceWhatTheyFind) {
  tessick_test::TempDir dir;
  const std::string sizes =
      "  width        = 2\n  height       = 1\n  numChannels  = %\n  compresssion = 0\n";
  struct Case {
    bool forWrite;
    uint16_t channels;
    std::vector<uint16_t> tag;  // reading: the file's ExtraSamples (none when empty)
    std::vector<int> types;     // writing: the list set before open
    std::string trace;          // after the "Opening" line; % is the channel count
  };
  const Case cases[] = {
      {false, 3, {}, {}, sizes},
      {false, 4, {}, {}, sizes + "defaulting to 1 implied un-associated alpha channel\n"},
      {false, 5, {EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNSPECIFIED}, {},
       sizes + "got associated alpha channel\ngot unspecified channel\n"
               "2 extra sample(s) included!\n"},
      {false, 4, {EXTRASAMPLE_UNASSALPHA}, {},
       sizes + "got unassociated alpha channel\n1 extra sample(s) included!\n"},
      {true, 4, {}, {}, "forcing EXTRASAMPLE_UNASSALPHA\n"},
      {true, 3, {}, {}, ""},
      {true, 5, {}, {kAssociatedAlpha, kUnspecifiedSample},
       "setting associated alpha channel\nsetting unspecified channel\n"},
      {true, 4, {}, {kUnassociatedAlpha}, "setting unassociated alpha channel\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("v" + std::to_string(n++) + ".tif");
    if (!c.forWrite) {
      TiffSpec spec;
      spec.width = 2;
      spec.channels = c.channels;
      spec.writeExtraSamples = !c.tag.empty();
      spec.extraSamples = c.tag;
      ASSERT_TRUE(tessick_test::writeTiff(path, spec, {}));
    }
    TIFFImageFile file(path, true);
    file.setWidth(2);
    file.setHeight(1);
    file.setChannels(c.channels);
    file.setExtraSampleTypes(c.types);
    ::testing::internal::CaptureStdout();
    bool opened = file.open(c.forWrite);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << path;
    std::string trace = c.trace;
    size_t mark = trace.find('%');
    if (mark != std::string::npos) trace.replace(mark, 1, std::to_string(c.channels));
    EXPECT_EQ(out, "Opening " + path + (c.forWrite ? " [w]\n" : " [r]\n") + trace) << n;
    file.close();
  }
}

TEST(TIFFImageFile, TagsAsTiffdumpSeesThem) {
  tessick_test::TempDir dir;
  std::string path = dir.file("tags.tif");
  TIFFImageFile out(path, false);
  out.setWidth(3);
  out.setHeight(2);
  out.setChannels(4);
  ASSERT_TRUE(out.open(true));
  RowPixel row[3] = {};
  ASSERT_TRUE(out.writeRow(0, row, 3));
  ASSERT_TRUE(out.writeRow(1, row, 3));
  ASSERT_TRUE(out.close());
  std::string dump;
  ASSERT_EQ(tessick_test::runProgram({"/usr/bin/tiffdump", path}, &dump), 0);
  for (const char* tag : {"SubFileType (254) LONG (4) 1<0>", "ImageWidth (256) SHORT (3) 1<3>",
                          "ImageLength (257) SHORT (3) 1<2>",
                          "BitsPerSample (258) SHORT (3) 4<8 8 8 8>",
                          "Compression (259) SHORT (3) 1<1>", "Photometric (262) SHORT (3) 1<2>",
                          "ImageDescription (270) ASCII (2) 31<",
                          "SamplesPerPixel (277) SHORT (3) 1<4>",
                          "PlanarConfig (284) SHORT (3) 1<1>", "ExtraSamples (338) SHORT (3) 1<2>"}) {
    EXPECT_NE(dump.find(tag), std::string::npos) << tag << "\n" << dump;
  }
  EXPECT_EQ(dump.find("Orientation"), std::string::npos);
  std::string info;
  ASSERT_EQ(tessick_test::runProgram({"/usr/bin/tiffinfo", path}, &info), 0);
  EXPECT_NE(info.find("ImageDescription: Created by the Orvane Tessick."), std::string::npos)
      << info;
}

TEST(TIFFImageFile, WritingSixChannelsFails) {
  tessick_test::TempDir dir;
  qel_test::LogCapture log;
  TIFFImageFile out(dir.file("six.tif"), false);
  out.setWidth(2);
  out.setHeight(2);
  out.setChannels(6);
  EXPECT_FALSE(out.open(true));
  EXPECT_FALSE(out.isOpen());
  EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                           "Channel count > 5 is not currently supported. Cannot continue."));
}

TEST(TIFFImageFile, RefusesWhatItCannotRead) {
  tessick_test::TempDir dir;
  const std::string photometric =
      "Unsupported PhotoMetric Type! Cannot Continue. Type must be PHOTOMETRIC_RGB. Run "
      "'tiffinfo' for more details.";
  struct Case {
    const char* name;
    TiffSpec spec;
    std::string message;  // logged at error level
  };
  auto spec = [](auto change) {
    TiffSpec s;
    s.width = 16;
    s.height = 16;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"grey", spec([](TiffSpec& s) { s.channels = 1; s.photometric = PHOTOMETRIC_MINISBLACK; }),
       photometric},
      {"orient2", spec([](TiffSpec& s) { s.orientation = 2; }),
       "Image must have a Top Left Orientation. Cannot continue."},
      {"bits16", spec([](TiffSpec& s) { s.bitsPerSample = 16; }),
       "Unsupported bits per sample (16) in %: must be 8. Cannot continue."},
      {"planar", spec([](TiffSpec& s) { s.planar = PLANARCONFIG_SEPARATE; }),
       "Separate sample planes are not supported (%). Cannot continue."},
      {"six", spec([](TiffSpec& s) {
         s.channels = 6;
         s.writeExtraSamples = true;
         s.extraSamples = {0, 0, 0};
       }),
       "Unsupported sample count (6) in %: must be 3 to 5. Cannot continue."},
      {"tiled", spec([](TiffSpec& s) { s.tileSize = 16; }),
       "Tiled TIFF files are not supported (%). Cannot continue."},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(std::string(c.name) + ".tif");
    ASSERT_TRUE(tessick_test::writeTiff(path, c.spec, {})) << c.name;
    std::string message = c.message;
    size_t mark = message.find('%');
    if (mark != std::string::npos) message.replace(mark, 1, path);
    qel_test::LogCapture log;
    TIFFImageFile file(path, false);
    EXPECT_FALSE(file.open(false)) << c.name;
    EXPECT_FALSE(file.isOpen()) << c.name;
    EXPECT_EQ(file.getFileType(), kFileUnopened);
    EXPECT_TRUE(log.contains(qel_util::Severity::kError, message))
        << c.name << ": " << ::testing::PrintToString(log.text());
  }
  TiffSpec one;
  one.orientation = 1;
  ASSERT_TRUE(tessick_test::writeTiff(dir.file("o1.tif"), one, {1, 2, 3}));
  TIFFImageFile file(dir.file("o1.tif"), false);
  EXPECT_TRUE(file.open(false));
  file.close();

  // Files that can't be read as images say why; a device or a folder is
  // never read.
  ASSERT_EQ(::mkdir(dir.file("folder.tif").c_str(), 0755), 0);
  const struct {
    std::string path;
    const char* reason;
  } unusable[] = {
      {dir.file("missing.tif"), "No such file or directory"},
      {dir.file("folder.tif"), "Is a directory"},
      {"/dev/null", "Not a regular file"},
  };
  for (const auto& c : unusable) {
    qel_test::LogCapture log;
    TIFFImageFile file(c.path, false);
    EXPECT_FALSE(file.open(false)) << c.path;
    EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                             "Error opening file " + c.path + ": " + c.reason + "."))
        << ::testing::PrintToString(log.text());
  }
}

TEST(TIFFImageFile, CompressedInputsReadIdenticallyInAnyRowOrder) {
  tessick_test::TempDir dir;
  TiffSpec spec;
  spec.width = 37;
  spec.height = 29;
  spec.channels = 4;
  auto samples = tessick_test::patternSamples(37, 29, 4, 9);
  // Make runs so PackBits and LZW have something to do.
  for (size_t i = 0; i < samples.size(); ++i) {
    if ((i / 20) % 2) samples[i] = 7;
  }
  std::string plain = dir.file("plain.tif");
  ASSERT_TRUE(tessick_test::writeTiff(plain, spec, samples));
  const std::vector<uint8_t> expected = asPixels(samples, 4);
  struct Case {
    const char* codec;
    int code;
  };
  for (const Case& c : {Case{"none", kCompressionNone}, Case{"lzw", kCompressionLzw},
                        Case{"packbits", kCompressionPackBits}, Case{"zip", kCompressionOther}}) {
    std::string path = dir.file(std::string(c.codec) + ".tif");
    // Several rows per strip, so rows are reached inside and across strips.
    ASSERT_EQ(tessick_test::runProgram(
                  {"/usr/bin/tiffcp", "-c", c.codec, "-r", "6", plain, path}),
              0);
    TIFFImageFile file(path, false);
    ASSERT_TRUE(file.open(false)) << c.codec;
    EXPECT_EQ(file.getCompressionCode(), c.code) << c.codec;
    EXPECT_EQ(readAll(file), expected) << c.codec;
    EXPECT_EQ(readAll(file, true), expected) << c.codec << " backwards";
    // Jumps forward and back inside one strip.
    for (uint32_t y : {10u, 8u, 11u, 3u, 28u, 0u}) {
      Row row = file.readRow(y, 5, 20);
      ASSERT_TRUE(row) << c.codec << " row " << y;
      EXPECT_EQ(0, std::memcmp(row.get(), expected.data() + (y * 37 + 5) * 5, 20 * 5))
          << c.codec << " row " << y;
    }
    file.close();
  }
}

// A span that ends past the row, or a row past the image, is refused with
// a logged reason rather than read from outside the scanline.
TEST(TIFFImageFile, ReadsOutsideTheImageAreRefused) {
  tessick_test::TempDir dir;
  TiffSpec spec;
  spec.width = 7;
  spec.height = 5;
  const std::string path = dir.file("in.tif");
  ASSERT_TRUE(tessick_test::writeTiff(path, spec, tessick_test::patternSamples(7, 5, 3)));
  TIFFImageFile file(path, false);
  ASSERT_TRUE(file.open(false));
  const struct {
    uint32_t row;
    uint32_t firstColumn;
    uint32_t count;
  } cases[] = {
      {0, 0, 8}, {0, 3, 5}, {0, 6, 2}, {0, 7, 1}, {0, 8, 0},
      {0, 1, UINT32_MAX}, {0, UINT32_MAX, 2}, {5, 0, 1}, {UINT32_MAX, 0, 7},
  };
  for (const auto& c : cases) {
    qel_test::LogCapture log;
    EXPECT_FALSE(file.readRow(c.row, c.firstColumn, c.count))
        << c.row << " " << c.firstColumn << " " << c.count;
    EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                             "Error reading row " + std::to_string(c.row) + " of " + path +
                                 ": outside the image."))
        << ::testing::PrintToString(log.text());
  }
  // The last pixel of the last row is inside.
  EXPECT_TRUE(file.readRow(4, 6, 1));
  file.close();
}

// Data that can't be written when close() flushes the last strip and the
// directory (a file size limit just below the finished file) makes close()
// report failure.
TEST(TIFFImageFile, CloseReportsAFailedFlush) {
  tessick_test::TempDir dir;
  auto write = [&](const std::string& path, bool& rowsWritten) {
    TIFFImageFile out(path, false);
    out.setWidth(64);
    out.setHeight(200);
    out.setChannels(3);
    rowsWritten = out.open(true);
    std::vector<RowPixel> row(64, RowPixel{1, 2, 3, 4, 5});
    for (uint32_t y = 0; rowsWritten && y < 200; ++y) rowsWritten = out.writeRow(y, row.data(), 64);
    return out.close();
  };
  bool rowsWritten = false;
  ASSERT_TRUE(write(dir.file("whole.tif"), rowsWritten));
  struct stat whole;
  ASSERT_EQ(::stat(dir.file("whole.tif").c_str(), &whole), 0);

  const std::string path = dir.file("cut_short.tif");
  qel_test::LogCapture log;
  bool closed = true;
  {
    qel_test::FileSizeLimit limit(static_cast<size_t>(whole.st_size) - 1);
    ASSERT_TRUE(limit.ok());
    closed = write(path, rowsWritten);
  }
  EXPECT_TRUE(rowsWritten);
  EXPECT_FALSE(closed);
  // libtiff's reason follows the line.
  EXPECT_TRUE(log.mentions("Error writing " + path + ": ")) << ::testing::PrintToString(log.text());
}

// A file whose header can't be written (a full disk) fails to open, with
// libtiff's reason in the line.
TEST(TIFFImageFile, OpenForWriteSaysWhyItFailed) {
  tessick_test::TempDir dir;
  const std::string path = dir.file("full.tif");
  qel_test::LogCapture log;
  {
    qel_test::FileSizeLimit limit(4);
    ASSERT_TRUE(limit.ok());
    TIFFImageFile out(path, false);
    out.setWidth(4);
    out.setHeight(4);
    out.setChannels(3);
    EXPECT_FALSE(out.open(true));
  }
  EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                           "Error opening file " + path + ": " + path +
                               ": Error writing TIFF header."))
      << ::testing::PrintToString(log.text());
}

TEST(TIFFImageFile, ReopeningForReadReplacesTheGeometry) {
  tessick_test::TempDir dir;
  std::string path = dir.file("re.tif");
  TIFFImageFile file(path, false);
  file.setWidth(2);
  file.setHeight(3);
  file.setChannels(4);
  ASSERT_TRUE(file.open(true));
  RowPixel row[2] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  for (uint32_t y = 0; y < 3; ++y) ASSERT_TRUE(file.writeRow(y, row, 2));
  ASSERT_TRUE(file.close());
  ASSERT_TRUE(file.open(false));
  EXPECT_EQ(file.getExtraSampleTypes(), std::vector<int>{kUnassociatedAlpha});
  Row back = file.readRow(2, 0, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back[1].a, 9);
  EXPECT_EQ(back[1].x, 0);  // the fifth sample was not stored
  file.close();
}

}  // namespace
}  // namespace tessick
