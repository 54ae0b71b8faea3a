#include "bfg_image_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "test/support/log_capture.h"
#include "test_util/processor_fixture.h"
#include "tessickter.h"

namespace tessick {
namespace {

class GridTest : public tessick_test::ProcessorTest {
 protected:
  // Writes a tile of width x height (RGB) and returns its path.
  std::string tile(const std::string& name, uint32_t width, uint32_t height, uint32_t seed,
                   uint16_t channels = 3) {
    tessick_test::TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.channels = channels;
    std::string path = dir_.file(name);
    EXPECT_TRUE(tessick_test::writeTiff(path, spec,
                                        tessick_test::patternSamples(width, height, channels, seed)));
    return path;
  }
  std::string grid(const std::string& text) {
    std::string path = dir_.file("grid" + std::to_string(++grids_) + ".bfg");
    std::ofstream(path) << text;
    return path;
  }
  int grids_ = 0;
};

TEST_F(GridTest, TwoByTwoEqualsVipsArrayjoin) {
  // arrayjoin lays tiles in equal cells, so the tiles share one size here;
  // the other tests vary it.
  std::string t0 = tile("t0.tif", 6, 5, 1), t1 = tile("t1.tif", 6, 5, 2);
  std::string t2 = tile("t2.tif", 6, 5, 3), t3 = tile("t3.tif", 6, 5, 4);
  BFGImageFile file(grid("4\n2\n" + t0 + "\n" + t1 + "\n" + t2 + "\n" + t3 + "\n"), false);
  ASSERT_TRUE(file.open(false));
  EXPECT_EQ(file.getFileType(), kFileGrid);
  EXPECT_EQ(file.getWidth(), 12u);
  EXPECT_EQ(file.getHeight(), 10u);
  EXPECT_EQ(file.getChannels(), 3u);
  EXPECT_EQ(file.getCompressionCode(), kCompressionOther);
  EXPECT_EQ(file.getTopRowFirst(), 1);

  std::string joined = dir_.file("joined.tif");
  ASSERT_EQ(tessick_test::runProgram({"/usr/bin/vips", "arrayjoin",
                                      t0 + " " + t1 + " " + t2 + " " + t3, joined, "--across",
                                      "2"}),
            0);
  tessick_test::TiffContents expected;
  ASSERT_TRUE(tessick_test::readTiff(joined, expected));
  ASSERT_EQ(expected.width, 12u);
  for (uint32_t y = 0; y < 10; ++y) {
    Row row = file.readRow(y, 0, 12);
    ASSERT_TRUE(row);
    for (uint32_t x = 0; x < 12; ++x) {
      const uint8_t* e = &expected.samples[(y * 12 + x) * 3];
      ASSERT_EQ(std::vector<int>({row[x].r, row[x].g, row[x].b, row[x].a}),
                std::vector<int>({e[0], e[1], e[2], 255}))
          << x << "," << y;
    }
  }
  // Pieces across the seam, and a row at the grid's height.
  Row piece = file.readRow(5, 6, 3);
  Row whole = file.readRow(5, 0, 12);
  EXPECT_EQ(0, std::memcmp(piece.get(), whole.get() + 6, 3 * sizeof(RowPixel)));
  Row beyond = file.readRow(10, 0, 12);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(std::vector<uint8_t>(60, 0),
            std::vector<uint8_t>(&beyond[0].r, &beyond[0].r + 60));
  file.close();
}

TEST_F(GridTest, ARequestSpanningThreeTilesAndACutAcrossSeams) {
  std::string a = tile("a.tif", 4, 3, 1), b = tile("b.tif", 5, 3, 2), c = tile("c.tif", 6, 3, 3);
  std::string path = grid("3\n3\n" + a + "\n" + b + "\n" + c);  // no final newline
  BFGImageFile file(path, false);
  ASSERT_TRUE(file.open(false));
  ASSERT_EQ(file.getWidth(), 15u);
  Row row = file.readRow(1, 2, 10);
  ASSERT_TRUE(row);
  tessick_test::TiffContents ta, tb, tc;
  ASSERT_TRUE(tessick_test::readTiff(a, ta));
  ASSERT_TRUE(tessick_test::readTiff(b, tb));
  ASSERT_TRUE(tessick_test::readTiff(c, tc));
  // Row 1, columns 2..11: the last two of a, all five of b, the first three
  // of c.
  const struct {
    const tessick_test::TiffContents& tile;
    uint32_t firstColumn;  // in the tile
    uint32_t count;
    uint32_t at;  // in the row read
  } pieces[] = {{ta, 2, 2, 0}, {tb, 0, 5, 2}, {tc, 0, 3, 7}};
  for (const auto& p : pieces) {
    for (uint32_t i = 0; i < p.count; ++i) {
      const uint8_t* e = &p.tile.samples[(p.tile.width + p.firstColumn + i) * 3];
      const RowPixel& got = row[p.at + i];
      EXPECT_EQ(std::vector<int>({got.r, got.g, got.b}), std::vector<int>({e[0], e[1], e[2]}))
          << "column " << p.at + i;
    }
  }

  // The cut reads the grid like any image.
  ImageFile* image = &file;
  Tessickter cutter(image, false);
  ImageFile* result = nullptr;
  ASSERT_TRUE(cutter.cut(3, 1, 8, 2, result));
  std::unique_ptr<ImageFile> owned(result);
  tessick_test::TiffContents cut;
  ASSERT_TRUE(tessick_test::readTiff(result->getName(), cut));
  // Lower-left (3,1), height 2 of 3 rows: file rows 0 and 1, columns 3..10.
  Row first = file.readRow(0, 3, 8);
  std::vector<uint8_t> firstRow;
  for (int i = 0; i < 8; ++i) firstRow.insert(firstRow.end(), {first[i].r, first[i].g, first[i].b});
  EXPECT_EQ(std::vector<uint8_t>(cut.samples.begin(), cut.samples.begin() + 24), firstRow);
  file.close();
}

TEST_F(GridTest, VerboseTraces) {
  const std::string t0 = tile("t0.tif", 6, 5, 1), t1 = tile("t1.tif", 6, 5, 2);
  const std::string t2 = tile("t2.tif", 6, 5, 3), t3 = tile("t3.tif", 6, 5, 4);
  const std::string path = grid("4\n2\n" + t0 + "\n" + t1 + "\n" + t2 + "\n" + t3 + "\n");
  BFGImageFile file(path, true);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(file.open(false));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Grid File Count = 4\nGrid Row Count  = 2\nGrid Col Count  = 2\n"
                     "Reading Files - " + t0 + "\nReading Files - " + t1 + "\nReading Files - " +
                     t2 + "\nReading Files - " + t3 + "\n"),
            0u)
      << out;
  const std::string opened = "Opening " + path +
                             " [r]\n  width        = 12\n  height       = 10\n"
                             "  numChannels  = 3\n  compresssion = 4\n";
  EXPECT_EQ(out.size() - out.rfind(opened), opened.size()) << out;

  const std::string row0 = "Reading BFG grid row = 0\n   current Y-extents for " + t0 + " = 0 to 4\n";
  const std::string row1 = "Reading BFG grid row = 1\n   current Y-extents for " + t2 + " = 5 to 9\n";
  const struct {
    uint32_t row, column, count;
    std::string trace;
  } cases[] = {
      // Across the seam of the top tiles.
      {1, 4, 4,
       "Read Request: row = 1; x_offset = 4; length = 4\n" + row0 +
           "Found row 1. (Actual row = 1)\n"
           "   Reading BFG grid column = 0\n      current X-extents for " + t0 + " = 0 to 5\n"
           "   Found column 4. Actual column = 4 (" + t0 + ")\n"
           "Reading " + t0 + ". GridFile [0]. Row = 1. X-Offset = 4. len = 2. remainder = 2\n"
           "   Reading BFG grid column = 1\n      current X-extents for " + t1 + " = 6 to 11\n"
           "   Found column 6. Actual column = 0 (" + t1 + ")\n"
           "Reading " + t1 + ". GridFile [1]. Row = 1. X-Offset = 0. len = 2. remainder = 2\n"
           "Total Read Amount = 4\n"},
      // Inside the lower right tile.
      {7, 8, 2,
       "Read Request: row = 7; x_offset = 8; length = 2\n" + row0 +
           "Still looking for row 7. Keep going...\n" + row1 +
           "Found row 7. (Actual row = 2)\n"
           "   Reading BFG grid column = 0\n      current X-extents for " + t2 + " = 0 to 5\n"
           "      Looking for x-offset 8. Keep going...\n"
           "   Reading BFG grid column = 1\n      current X-extents for " + t3 + " = 6 to 11\n"
           "   Found column 8. Actual column = 2 (" + t3 + ")\n"
           "Reading " + t3 + ". GridFile [3]. Row = 2. X-Offset = 2. len = 2. remainder = 2\n"
           "Total Read Amount = 2\n"},
      // The grid's height: no tile row matches.
      {10, 0, 1,
       "Read Request: row = 10; x_offset = 0; length = 1\n" + row0 +
           "Still looking for row 10. Keep going...\n" + row1 +
           "Still looking for row 10. Keep going...\n"},
      // An empty request still finds its tile.
      {0, 3, 0,
       "Read Request: row = 0; x_offset = 3; length = 0\n" + row0 +
           "Found row 0. (Actual row = 0)\n"
           "   Reading BFG grid column = 0\n      current X-extents for " + t0 + " = 0 to 5\n"
           "   Found column 3. Actual column = 3 (" + t0 + ")\n"
           "Reading " + t0 + ". GridFile [0]. Row = 0. X-Offset = 3. len = 0. remainder = 0\n"
           "Total Read Amount = 0\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    Row row = file.readRow(c.row, c.column, c.count);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(row);
    EXPECT_EQ(out, c.trace);
  }
  file.close();
}

TEST_F(GridTest, MismatchedTilesStayInsideTheirRows) {
  // The right tile is narrower and shorter than the layout assumes.
  std::string a = tile("a.tif", 4, 4, 1), b = tile("b.tif", 2, 2, 2);
  std::string c = tile("c.tif", 4, 4, 3), d = tile("d.tif", 6, 4, 4);
  BFGImageFile file(grid("4\n2\n" + a + "\n" + b + "\n" + c + "\n" + d + "\n"), false);
  ASSERT_TRUE(file.open(false));
  ASSERT_EQ(file.getWidth(), 6u);
  for (uint32_t y = 0; y < file.getHeight(); ++y) {
    Row row = file.readRow(y, 0, 6);
    ASSERT_TRUE(row) << y;
  }
  Row past = file.readRow(6, 0, 6);  // row 2..3 of the short tile b: zeros there
  ASSERT_TRUE(past);
  file.close();
}

TEST_F(GridTest, Errors) {
  std::string t = tile("t.tif", 2, 2, 1);
  const std::string five = t + "\n" + t + "\n" + t + "\n" + t + "\n" + t + "\n";
  const struct {
    std::string text;  // empty: no grid file at all
    std::string message;
  } cases[] = {
      {"", "The image file % could not be opened: No such file or directory. Cannot continue."},
      {"\x01", "Invalid BFG File. No Column Count(?) in %"},
      {"5\n0\n" + five, "Invalid BFG File. Column Count (0) must be at least 1."},
      {"5\nabc\n" + five, "Invalid BFG File. Column Count (0) must be at least 1."},
      {"4\n0\n" + five, "Invalid BFG File. File Count = 4. Actual File Count = 5"},
      {"5\n2\n" + five, "Invalid BFG File. Column count must be EVEN multiple of file count."},
      {"5\n6\n" + five, "Invalid BFG File. Column Count > File Count (6)."},
      {"5\n1\n" + five + "\n", "Invalid BFG File. File Count = 5. Actual File Count = 6"},
      {"2\n1\n" + t + "\n" + dir_.file("missing.tif") + "\n", "Invalid BFG File. Invalid Grid File."},
  };
  for (const auto& c : cases) {
    std::string path = c.text.empty() ? dir_.file("none.bfg")
                                       : grid(c.text == "\x01" ? std::string("3\n") : c.text);
    std::string message = c.message;
    size_t mark = message.find('%');
    if (mark != std::string::npos) message.replace(mark, 1, path);
    qel_test::LogCapture log;
    BFGImageFile file(path, false);
    EXPECT_FALSE(file.open(false)) << c.message;
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(log.contains(qel_util::Severity::kError, message))
        << message << ::testing::PrintToString(log.text());
  }
  qel_test::LogCapture log;
  BFGImageFile empty(grid(""), false);
  EXPECT_FALSE(empty.open(false));
  EXPECT_TRUE(log.mentions("No File Count(?) in"));
}

TEST_F(GridTest, FourChannelTilesGiveNoExtraSampleTypes) {
  std::string t = tile("t4.tif", 3, 3, 1, 4);
  BFGImageFile file(grid("1\n1\n" + t + "\n"), false);
  ASSERT_TRUE(file.open(false));
  EXPECT_EQ(file.getChannels(), 4u);
  EXPECT_EQ(file.getExtraSampleCount(), 0u);
  file.close();
}

}  // namespace
}  // namespace tessick
