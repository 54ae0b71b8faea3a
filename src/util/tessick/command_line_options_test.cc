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
  const std::string pairL = "\": not a pair X,Y of numbers from 0 to 2147483647.";
  const ScanCase cases[] = {
      {{}, true, {}, ""},
      {{"-i", "in.tif", "extra"}, true, {"error: Unknown option(s): extra "}, ""},
      // Only the last option error is kept.
      {{"-i", "in.tif", "-l", "10", "-p", "5"}, true, {}, "invalid -p argument \"5" + pairL},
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

// Every option value is checked. A refused one is a bad command line whose
// one option error names the option and the text and says what the option
// takes, and it leaves the setting as it was: nothing is read as 0 (the
// whole image, a black transparent colour) or wrapped to its low 8 bits.
TEST(ScanOptions, RefusedValuesNameTheOptionAndTheText) {
  const std::string count = ": not a number from 0 to 2147483647.";
  const std::string xy = ": not a pair X,Y of numbers from 0 to 2147483647.";
  const std::string wh = ": not a pair W,H of numbers from 0 to 2147483647.";
  const std::string alpha = ": not a number from 0 to 255.";
  const std::string forced = ": not a number from -2147483648 to 255.";
  const std::string colours = ": not colours R,G,B of numbers from 0 to 255, joined by ':'.";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-w", "abc", "-h", "5"}, "invalid -w argument \"abc\"" + count},
      {{"-w", "5", "-h", "-5"}, "invalid -h argument \"-5\"" + count},
      {{"-w", " 7"}, "invalid -w argument \" 7\"" + count},
      {{"-w", "7x"}, "invalid -w argument \"7x\"" + count},
      {{"-w", "+7"}, "invalid -w argument \"+7\"" + count},
      {{"-w", ""}, "invalid -w argument \"\"" + count},
      {{"-w", "2147483648"}, "invalid -w argument \"2147483648\"" + count},
      {{"-w", "99999999999999999999"}, "invalid -w argument \"99999999999999999999\"" + count},
      {{"-h", "0x10"}, "invalid -h argument \"0x10\"" + count},
      {{"-e", "-2"}, "invalid -e argument \"-2\"" + count},
      // Pairs: no comma, an empty or bad half, a third number.
      {{"-l", "10"}, "invalid -l argument \"10\"" + xy},
      {{"-l", "-1,0"}, "invalid -l argument \"-1,0\"" + xy},
      {{"-l", "10,"}, "invalid -l argument \"10,\"" + xy},
      {{"-f", "7"}, "invalid -f argument \"7\"" + wh},
      {{"-f", ",5"}, "invalid -f argument \",5\"" + wh},
      {{"-f", "1.5,2"}, "invalid -f argument \"1.5,2\"" + wh},
      {{"-S", "abc"}, "invalid -S argument \"abc\"" + wh},
      {{"-S", "10"}, "invalid -S argument \"10\"" + wh},
      {{"-S", ""}, "invalid -S argument \"\"" + wh},
      {{"-S", "1,2,3"}, "invalid -S argument \"1,2,3\"" + wh},
      {{"-S", "4,x"}, "invalid -S argument \"4,x\"" + wh},
      {{"-p", "5"}, "invalid -p argument \"5\"" + xy},
      {{"-p", "3,-4"}, "invalid -p argument \"3,-4\"" + xy},
      // Opacities.
      {{"-A", "300"}, "invalid -A argument \"300\"" + alpha},
      {{"-A", "256"}, "invalid -A argument \"256\"" + alpha},
      {{"-A", "-1"}, "invalid -A argument \"-1\"" + alpha},
      {{"-A", "full"}, "invalid -A argument \"full\"" + alpha},
      {{"-F", "256"}, "invalid -F argument \"256\"" + forced},
      {{"-F", "1000"}, "invalid -F argument \"1000\"" + forced},
      {{"-Fabc"}, "invalid -F argument \"abc\"" + forced},
      {{"-F", "-"}, "invalid -F argument \"-\"" + forced},
      {{"-F", "--1"}, "invalid -F argument \"--1\"" + forced},
      {{"-F", "-2147483649"}, "invalid -F argument \"-2147483649\"" + forced},
      // Methods and colours.
      {{"-m", "ColorAverage"}, "invalid -m argument \"ColorAverage\": not colorAverage or "
                               "fixedPalette."},
      {{"-m", "colorAverage2"}, "invalid -m argument \"colorAverage2\": not colorAverage or "
                                "fixedPalette."},
      {{"-a", "x,y,z"}, "invalid -a argument \"x,y,z\"" + colours},
      {{"-a", "256,0,0"}, "invalid -a argument \"256,0,0\"" + colours},
      {{"-a", "-1,0,0"}, "invalid -a argument \"-1,0,0\"" + colours},
      {{"-a", "1,2,3,4"}, "invalid -a argument \"1,2,3,4\"" + colours},
      {{"-a", "1,2"}, "invalid -a argument \"1,2\"" + colours},
      {{"-a", "0,0,0:1,,3"}, "invalid -a argument \"0,0,0:1,,3\"" + colours},
      {{"-a", "0,0,0::1,2,3"}, "invalid -a argument \"0,0,0::1,2,3\"" + colours},
      {{"-a", " 1,2,3"}, "invalid -a argument \" 1,2,3\"" + colours},
      // Only the last option error is kept.
      {{"-w", "x", "-e", "y"}, "invalid -e argument \"y\"" + count},
  };
  for (const auto& c : cases) {
    qel_test::LogCapture log;
    std::vector<std::string> args = {"tessick", "-i", "in.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLineOptions o = scanOptions(args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_TRUE(o.badCommandLine) << where;
    EXPECT_EQ(o.lastOptionError, c.error) << where;
    EXPECT_TRUE(log.text().empty()) << where;
    const CommandLineOptions defaults;
    EXPECT_EQ(o.lowerLeftX, 0) << where;
    EXPECT_EQ(o.finalWidth, 0) << where;
    EXPECT_EQ(o.scaledWidth, 0) << where;
    EXPECT_EQ(o.blendFilePosX, 0) << where;
    EXPECT_EQ(o.scaleMethod, 0) << where;
    EXPECT_FALSE(o.alphaRequested) << where;
    EXPECT_EQ(o.maxOutputAlpha, defaults.maxOutputAlpha) << where;
    EXPECT_EQ(o.forcedAlphaVal, defaults.forcedAlphaVal) << where;
  }
}

// The edges of every range are values like any other; a negative -F keeps
// the blend file's alpha, as the default -1 does.
TEST(ScanOptions, ValuesAtTheEdgesOfTheirRanges) {
  const struct {
    std::vector<std::string> args;
    int cutWidth;
    int maxOutputAlpha;
    int forcedAlphaVal;
    size_t colours;
  } cases[] = {
      {{"-w", "2147483647", "-A", "0", "-F", "0"}, 2147483647, 0, 0, 0},
      {{"-w", "0", "-A", "255", "-F", "255"}, 0, 255, 255, 0},
      {{"-A", "007", "-F", "-1"}, 0, 7, -1, 0},
      {{"-F", "-2147483648"}, 0, 255, INT_MIN, 0},
      {{"-F", "-300"}, 0, 255, -300, 0},
      {{"-a", "0,0,0:255,255,255:"}, 0, 255, -1, 2},
      {{"-a", "", "-a", "007,0,1"}, 0, 255, -1, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"tessick", "-i", "in.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLineOptions o = scanOptions(args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_FALSE(o.badCommandLine) << where << " " << o.lastOptionError;
    EXPECT_EQ(o.cutWidth, c.cutWidth) << where;
    EXPECT_EQ(o.maxOutputAlpha, c.maxOutputAlpha) << where;
    EXPECT_EQ(o.forcedAlphaVal, c.forcedAlphaVal) << where;
    EXPECT_EQ(o.transparentColors.size(), c.colours) << where;
  }
  CommandLineOptions o = scanOptions({"tessick", "-i", "in.tif", "-h", "0", "-f", "0,007"});
  EXPECT_FALSE(o.badCommandLine);
  EXPECT_EQ(o.cutHeight, 0);
  EXPECT_EQ(o.finalHeight, 7);
}

TEST(ScanOptions, ValuesFollowTheTableAndRepeatRules) {
  qel_test::LogCapture log;
  CommandLineOptions o = scanOptions(
      {"tessick", "-i", "a.tif", "-ib.tif", "-ox.tif", "-l", "10,0", "-w", "7", "-h", "9",
       "-f", "0,5", "-S", "1,2", "-m", "fixedPalette", "-a", "0,0,0:255,255,255", "-a", "",
       "-a1,2,4", "-A", "200", "-M", "-s", "-b", "blend.tif", "-p", "3,4", "-e", "7", "-F",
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
  EXPECT_EQ(o.maxOutputAlpha, 200);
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
      {"007,0,255", 0, {{7, 0, 255}}},
      {"1,2,3,4", 1, {}},
      {"a,b,c", 1, {}},
      {"256,0,7", 1, {}},
      {"0,-1,7", 1, {}},
      {"1,2,3: 4,5,6", 1, {{1, 2, 3}}},
      {"1,2,3:4,5,6\n", 1, {{1, 2, 3}}},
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
