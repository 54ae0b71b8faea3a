#include "command_line_options.h"

#include <gtest/gtest.h>

#include <climits>

#include "test/support/log_capture.h"

namespace tessick {
namespace {

struct ScanCase {
  std::vector<std::string> args;
  bool bad;
  std::vector<std::string> log;  // "error: ..." lines, in order
  std::string lastOptionError;
};

TEST(ScanOptions, ErrorsAreLoggedInOrderAndSetBadCommandLine) {
  const ScanCase cases[] = {
      {{}, true, {}, ""},
      {{"-i", "in.tif", "extra"}, true, {"error: Unknown option(s): extra "}, ""},
      {{"-i", "in.tif", "-l", "10"}, true, {}, "invalid -l argument(s)."},
      {{"-i", "in.tif", "-l", "10", "-p", "5"}, true, {}, "invalid -p argument(s)."},
      {{"-i", "in.tif", "-m", "ColorAverage"}, true, {}, "invalid -m argument."},
      {{"-i", "in.tif", "-m", "colorAverage2"}, true, {}, "invalid -m argument."},
      {{"-i", "in.tif", "-a", "1,2"}, true, {}, "invalid/unrecognized -a argument(s)."},
      {{"-i", "in.tif", "-f", "7"}, true, {}, "invalid -f argument(s)."},
      {{"-i", "in.tif", "-S", "7"}, true, {}, ""},
      {{"-i"}, true, {"error: Missing parameter (-i)"}, ""},
      {{"-i", "in.tif", "-z"}, true, {"error: Unknown option (-z)"}, ""},
      // Scanning stops at the first plain argument: later options are left over.
      {{"-i", "in.tif", "x", "-z", "-v"}, true, {"error: Unknown option(s): x -z -v "}, ""},
      {{"-zi", "in.tif", "y"}, true,
       {"error: Unknown option (-z)", "error: Unknown option(s): y "}, ""},
      {{"-i", "in.tif", "--", "-v"}, true, {"error: Unknown option(s): -v "}, ""},
      {{"-i", ""}, false, {}, ""},
      {{"-vsMri", "in.tif"}, false, {}, ""},
  };
  for (const ScanCase& c : cases) {
    qel_test::LogCapture log;
    std::vector<std::string> args = {"tessick"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLineOptions o = scanOptions(args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.badCommandLine, c.bad) << where;
    EXPECT_EQ(log.text(), c.log) << where;
    EXPECT_EQ(o.lastOptionError, c.lastOptionError) << where;
  }
}

// Every numeric option takes decimal digits alone, 0 to 2147483647; any
// other text is a bad command line whose one option error names the option
// and the text, and leaves the setting as it was.
TEST(ScanOptions, NumbersThatAreNotCountsAreRefused) {
  const struct {
    std::vector<std::string> args;
    std::string text;  // the option and its value as the error names them
  } cases[] = {
      {{"-w", "abc", "-h", "5"}, "-w argument \"abc\""},
      {{"-w", "5", "-h", "-5"}, "-h argument \"-5\""},
      {{"-w", " 7"}, "-w argument \" 7\""},
      {{"-w", "7x"}, "-w argument \"7x\""},
      {{"-w", "+7"}, "-w argument \"+7\""},
      {{"-w", ""}, "-w argument \"\""},
      {{"-w", "2147483648"}, "-w argument \"2147483648\""},
      {{"-w", "99999999999999999999"}, "-w argument \"99999999999999999999\""},
      {{"-h", "0x10"}, "-h argument \"0x10\""},
      {{"-l", "-1,0"}, "-l argument \"-1,0\""},
      {{"-l", "10,"}, "-l argument \"10,\""},
      {{"-f", ",5"}, "-f argument \",5\""},
      {{"-f", "1.5,2"}, "-f argument \"1.5,2\""},
      {{"-S", "1,2,3"}, "-S argument \"1,2,3\""},
      {{"-S", "4,x"}, "-S argument \"4,x\""},
      {{"-p", "3,-4"}, "-p argument \"3,-4\""},
      {{"-A", "full"}, "-A argument \"full\""},
      {{"-e", "-2"}, "-e argument \"-2\""},
      {{"-F", "-1"}, "-F argument \"-1\""},
      {{"-Fabc"}, "-F argument \"abc\""},
      // Only the last option error is kept.
      {{"-w", "x", "-e", "y"}, "-e argument \"y\""},
  };
  for (const auto& c : cases) {
    qel_test::LogCapture log;
    std::vector<std::string> args = {"tessick", "-i", "in.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLineOptions o = scanOptions(args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_TRUE(o.badCommandLine) << where;
    EXPECT_EQ(o.lastOptionError, "invalid " + c.text + ": not a number from 0 to 2147483647.")
        << where;
    EXPECT_TRUE(log.text().empty()) << where;
    const CommandLineOptions defaults;
    EXPECT_EQ(o.lowerLeftX, 0) << where;
    EXPECT_EQ(o.finalWidth, 0) << where;
    EXPECT_EQ(o.scaledWidth, 0) << where;
    EXPECT_EQ(o.blendFilePosX, 0) << where;
    EXPECT_EQ(o.maxOutputAlpha, defaults.maxOutputAlpha) << where;
    EXPECT_EQ(o.forcedAlphaVal, defaults.forcedAlphaVal) << where;
  }
  // The largest count and 0 (the default size) are numbers like any other.
  CommandLineOptions o = scanOptions({"tessick", "-i", "in.tif", "-w", "2147483647", "-h", "0",
                                      "-f", "0,007", "-F", "0"});
  EXPECT_FALSE(o.badCommandLine);
  EXPECT_EQ(o.cutWidth, 2147483647);
  EXPECT_EQ(o.cutHeight, 0);
  EXPECT_EQ(o.finalHeight, 7);
  EXPECT_EQ(o.forcedAlphaVal, 0);
}

TEST(ScanOptions, ValuesFollowTheTableAndRepeatRules) {
  qel_test::LogCapture log;
  CommandLineOptions o = scanOptions(
      {"tessick", "-i", "a.tif", "-ib.tif", "-ox.tif", "-l", "10,0", "-w", "7", "-h", "9",
       "-f", "0,5", "-S", "1,2", "-m", "fixedPalette", "-a", "0,0,0:255,255,255", "-a", "",
       "-a1,2,3,4", "-A", "300", "-M", "-s", "-b", "blend.tif", "-p", "3,4", "-e", "7", "-F",
       "12", "-c", "conf.py", "-r", "-v"});
  EXPECT_FALSE(o.badCommandLine);
  EXPECT_EQ(o.inputImageFile, "b.tif");
  EXPECT_EQ(o.outputImageFile, "x.tif");
  EXPECT_EQ(o.lowerLeftX, 10);
  EXPECT_EQ(o.lowerLeftY, 0);
  EXPECT_EQ(o.cutWidth, 7);
  EXPECT_EQ(o.cutHeight, 9);
  EXPECT_EQ(o.finalWidth, 0);
  EXPECT_EQ(o.finalHeight, 5);
  EXPECT_EQ(o.scaledWidth, 1);
  EXPECT_EQ(o.scaledHeight, 2);
  EXPECT_EQ(o.scaleMethod, 1);
  ASSERT_EQ(o.transparentColors.size(), 3u);
  EXPECT_EQ(o.transparentColors[1].r, 255);
  EXPECT_EQ(o.transparentColors[2].b, 4);
  EXPECT_TRUE(o.alphaRequested);
  EXPECT_EQ(o.maxOutputAlpha, 300);
  EXPECT_TRUE(o.greyscaleMask && o.smoothImage && o.blendRequested && o.radarStats && o.verbose);
  EXPECT_EQ(o.blendImageFile, "blend.tif");
  EXPECT_EQ(o.blendFilePosX, 3);
  EXPECT_EQ(o.blendFilePosY, 4);
  EXPECT_EQ(o.sampleNumber, 7);
  EXPECT_EQ(o.forcedAlphaVal, 12);
  EXPECT_EQ(o.configFileName, "conf.py");
  EXPECT_TRUE(log.text().empty());
}

TEST(ScanOptions, DefaultsWhenOnlyTheInputIsGiven) {
  CommandLineOptions o = scanOptions({"tessick", "-i", "in.tif"});
  EXPECT_FALSE(o.badCommandLine);
  EXPECT_EQ(o.maxOutputAlpha, 255);
  EXPECT_EQ(o.sampleNumber, 1);
  EXPECT_EQ(o.forcedAlphaVal, -1);
  EXPECT_FALSE(o.alphaRequested);
  EXPECT_TRUE(o.outputImageFile.empty());
}

TEST(ReadInt32, ReadsLikeAtoiButSaturates) {
  const std::pair<const char*, int> cases[] = {
      {"42", 42},           {"  -17abc", -17},           {"+5", 5},
      {"abc", 0},           {"", 0},                     {"- 5", 0},
      {"2147483647", INT_MAX}, {"2147483648", INT_MAX},  {"99999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN}, {"-99999999999", INT_MIN}, {"\t\n 3", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(readInt32(c.first), c.second) << c.first;
}

TEST(ParseColorList, EntriesAndMalformedTexts) {
  struct Case {
    const char* text;
    int result;
    std::vector<std::vector<int>> colors;
  };
  const Case cases[] = {
      {"0,0,0:255,255,255", 0, {{0, 0, 0}, {255, 255, 255}}},
      {"", 0, {}},
      {"1,2,3:", 0, {{1, 2, 3}}},
      {"1,2,3,4", 0, {{1, 2, 4}}},
      {"a,b,c", 0, {{0, 0, 0}}},
      {"256,-1,7", 0, {{256, -1, 7}}},
      {"1,2", 1, {}},
      {"1,2,3:4,5", 1, {{1, 2, 3}}},
      {"1,2,3::4,5,6", 1, {{1, 2, 3}}},
      {"123", 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<ColorTriple> list;
    EXPECT_EQ(parseColorList(c.text, list), c.result) << c.text;
    std::vector<std::vector<int>> got;
    for (const ColorTriple& t : list) got.push_back({t.r, t.g, t.b});
    EXPECT_EQ(got, c.colors) << c.text;
  }
}

TEST(PrintUsage, MatchesTheGoldenText) {
  std::string golden;
  {
    FILE* f = std::fopen(TESSICK_TESTDATA "/usage.golden", "rb");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) golden.append(buffer, n);
    std::fclose(f);
  }
  EXPECT_EQ(usageText("tessick"), golden);
  EXPECT_EQ(usageText("/x/y").substr(0, 12), "Usage: /x/y\n");
}

}  // namespace
}  // namespace tessick
