// The settings of one run, read from single-letter options.
//
// Scanning follows POSIX getopt: it stops at the first argument that is not
// an option or after "--", never reorders the arguments, and takes an
// option's value from the rest of the same argument or from the next one.
// Every value is checked, and a refused one is a bad command line whose
// option error is one line naming the option and the text, such as
// 'invalid -w argument "abc": not a number from 0 to 2147483647.'. The
// numbers (-l -w -h -f -S -p -e, each half of a pair) are decimal digits
// alone, from 0 to 2147483647; -A from 0 to 255; -F up to 255, a negative
// one keeping the blend file's alpha; each colour of -a three such
// numbers from 0 to 255; -m one of the two method names. Errors set
// badCommandLine; those without an option error text of their own
// (unknown letters, a missing value, arguments left over) are logged as
// they arise at the error level. Scanning goes on after an error.
#ifndef TESSICK_COMMAND_LINE_OPTIONS_H_
#define TESSICK_COMMAND_LINE_OPTIONS_H_

#include <string>
#include <vector>

namespace tessick {

// A colour of -a: each part from 0 to 255.
struct ColorTriple {
  int r;
  int g;
  int b;
};

struct CommandLineOptions {
  std::string inputImageFile;
  std::string outputImageFile;
  int lowerLeftX = 0;
  int lowerLeftY = 0;
  int cutWidth = 0;
  int cutHeight = 0;
  int finalWidth = 0;
  int finalHeight = 0;
  int scaledWidth = 0;
  int scaledHeight = 0;
  int scaleMethod = 0;  // 0 colorAverage, 1 fixedPalette
  std::vector<ColorTriple> transparentColors;
  bool alphaRequested = false;
  int maxOutputAlpha = 255;
  bool greyscaleMask = false;
  bool smoothImage = false;
  bool blendRequested = false;
  std::string blendImageFile;
  int blendFilePosX = 0;
  int blendFilePosY = 0;
  int sampleNumber = 1;
  int forcedAlphaVal = -1;
  bool radarStats = false;
  std::string configFileName;
  bool verbose = false;
  bool badCommandLine = false;
  std::string lastOptionError;
};

// Reads `text` as atoi does, saturating at INT32_MIN/INT32_MAX (the counts
// of a grid file).
int readInt32(const std::string& text);

// Appends the colours of one "-a" text ("R,G,B:R,G,B:...", each part
// decimal digits from 0 to 255; an empty text or a trailing ':' adds
// nothing) to `list`. Returns 0 when the whole text was read, 1 at the
// first malformed entry (entries before it stay appended).
int parseColorList(const std::string& text, std::vector<ColorTriple>& list);

// The usage text for `programName`, every line ending in a line feed.
std::string usageText(const std::string& programName);
// Writes usageText(programName) to standard output.
void printUsage(const std::string& programName);

// Fills the settings from `args` (args[0] is the program name). Logs each
// error as it arises.
CommandLineOptions scanOptions(const std::vector<std::string>& args);

}  // namespace tessick

#endif  // TESSICK_COMMAND_LINE_OPTIONS_H_
