#include "command_line_options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qel_util/log.h"
#include "qel_util/simple_parser.h"

namespace tessick {

int readInt32(const std::string& text) { return qel_util::parseInt32Saturating(text); }

namespace {

// Decimal digits alone (no sign, no blanks, nothing after them), at most
// `max`.
bool readDigits(const std::string& text, int64_t max, int64_t& number) {
  if (text.empty()) return false;
  number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > max) return false;
  }
  return true;
}

// Reads a count, size, offset or colour value: decimal digits alone, at
// most `max`. Anything else is refused: read as atoi would, "abc" or "-5"
// would quietly become a size of 0 (the whole image) or a huge unsigned
// one, and "300" an opacity of 44.
bool readNumber(const std::string& text, int& value, int max = INT32_MAX) {
  int64_t number = 0;
  if (!readDigits(text, max, number)) return false;
  value = static_cast<int>(number);
  return true;
}

// Refuses `value` of option `letter`: the command line is bad, and its
// option error is one line naming both and saying what the option takes
// (`wanted`, such as "a number from 0 to 255").
void refuse(CommandLineOptions& o, char letter, const std::string& value, const char* wanted) {
  o.badCommandLine = true;
  o.lastOptionError =
      std::string("invalid -") + letter + " argument \"" + value + "\": not " + wanted + ".";
}

const char kCount[] = "a number from 0 to 2147483647";

void readNumberOption(CommandLineOptions& o, char letter, const std::string& value, int& field) {
  if (!readNumber(value, field)) refuse(o, letter, value, kCount);
}

// -A: an opacity, 0 to 255.
void readAlphaOption(CommandLineOptions& o, const std::string& value) {
  if (!readNumber(value, o.maxOutputAlpha, 255)) {
    refuse(o, 'A', value, "a number from 0 to 255");
  }
}

// -F: an alpha from 0 to 255 that the blend forces, or a negative number
// (such as -1, the default) that keeps the blend file's own alpha.
void readForcedAlphaOption(CommandLineOptions& o, const std::string& value) {
  int64_t number = 0;
  const bool negative = !value.empty() && value[0] == '-';
  if (negative ? !readDigits(value.substr(1), -int64_t{INT32_MIN}, number)
               : !readDigits(value, 255, number)) {
    refuse(o, 'F', value, "a number from -2147483648 to 255");
    return;
  }
  o.forcedAlphaVal = static_cast<int>(negative ? -number : number);
}

// The pair rule: split at the first ','; each half must be a number as
// readNumber takes it. `names` is how the usage names the two ("X,Y").
void readPairOption(CommandLineOptions& o, char letter, const std::string& value,
                    const char* names, int& first, int& second) {
  size_t comma = value.find(',');
  int a = 0;
  int b = 0;
  if (comma == std::string::npos || !readNumber(value.substr(0, comma), a) ||
      !readNumber(value.substr(comma + 1), b)) {
    const std::string wanted = std::string("a pair ") + names + " of numbers from 0 to 2147483647";
    refuse(o, letter, value, wanted.c_str());
    return;
  }
  first = a;
  second = b;
}

// Letters that take a value.
const char kValueOptions[] = "iolwhfSmaAbpeFc";
// Letters without a value.
const char kFlagOptions[] = "Msrv";

bool isOne(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

void applyOption(CommandLineOptions& o, char letter, const std::string& value) {
  switch (letter) {
    case 'i': o.inputImageFile = value; break;
    case 'o': o.outputImageFile = value; break;
    case 'l':
      readPairOption(o, letter, value, "X,Y", o.lowerLeftX, o.lowerLeftY);
      break;
    case 'w': readNumberOption(o, letter, value, o.cutWidth); break;
    case 'h': readNumberOption(o, letter, value, o.cutHeight); break;
    case 'f':
      readPairOption(o, letter, value, "W,H", o.finalWidth, o.finalHeight);
      break;
    case 'S':
      readPairOption(o, letter, value, "W,H", o.scaledWidth, o.scaledHeight);
      break;
    case 'm':
      if (value == "colorAverage") {
        o.scaleMethod = 0;
      } else if (value == "fixedPalette") {
        o.scaleMethod = 1;
      } else {
        refuse(o, letter, value, "colorAverage or fixedPalette");
      }
      break;
    case 'a':
      if (parseColorList(value, o.transparentColors) == 0) {
        o.alphaRequested = true;
      } else {
        refuse(o, letter, value, "colours R,G,B of numbers from 0 to 255, joined by ':'");
      }
      break;
    case 'A': readAlphaOption(o, value); break;
    case 'M': o.greyscaleMask = true; break;
    case 's': o.smoothImage = true; break;
    case 'b':
      o.blendImageFile = value;
      o.blendRequested = true;
      break;
    case 'p':
      readPairOption(o, letter, value, "X,Y", o.blendFilePosX, o.blendFilePosY);
      break;
    case 'e': readNumberOption(o, letter, value, o.sampleNumber); break;
    case 'F': readForcedAlphaOption(o, value); break;
    case 'c': o.configFileName = value; break;
    case 'r': o.radarStats = true; break;
    case 'v': o.verbose = true; break;
  }
}

}  // namespace

int parseColorList(const std::string& text, std::vector<ColorTriple>& list) {
  qel_util::Regex separator(":|$");
  qel_util::SimpleParser parser(text);
  while (!parser.isInputEmpty()) {
    std::string entry;
    if (!parser.getUntil(separator, entry)) return 1;
    // Exactly three numbers from 0 to 255: "1,2,3,4", "x,y,z" or "256,0,0"
    // would otherwise make some other colour transparent.
    const size_t first = entry.find(',');
    const size_t last = entry.rfind(',');
    if (first == std::string::npos || first == last) return 1;
    ColorTriple color;
    if (!readNumber(entry.substr(0, first), color.r, 255) ||
        !readNumber(entry.substr(first + 1, last - first - 1), color.g, 255) ||
        !readNumber(entry.substr(last + 1), color.b, 255)) {
      return 1;
    }
    list.push_back(color);
    parser.consume(1);
  }
  return 0;
}

CommandLineOptions scanOptions(const std::vector<std::string>& args) {
  CommandLineOptions o;
  qel_util::Log& log = qel_util::Log::primary();
  bool inputSeen = false;
  size_t index = 1;
  while (index < args.size()) {
    const std::string& arg = args[index];
    if (arg == "--") {
      ++index;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    ++index;
    for (size_t pos = 1; pos < arg.size(); ++pos) {
      char letter = arg[pos];
      if (isOne(kFlagOptions, letter)) {
        applyOption(o, letter, std::string());
        continue;
      }
      if (!isOne(kValueOptions, letter)) {
        log.error("Unknown option (-%c)", letter);
        o.badCommandLine = true;
        continue;
      }
      if (pos + 1 < arg.size()) {
        applyOption(o, letter, arg.substr(pos + 1));
        inputSeen = inputSeen || letter == 'i';
      } else if (index < args.size()) {
        applyOption(o, letter, args[index]);
        inputSeen = inputSeen || letter == 'i';
        ++index;
      } else {
        log.error("Missing parameter (-%c)", letter);
        o.badCommandLine = true;
      }
      break;
    }
  }
  // An -i with an empty name counts as given: the input's type check refuses it.
  if (!inputSeen) o.badCommandLine = true;
  if (index < args.size()) {
    std::string rest;
    for (; index < args.size(); ++index) rest += args[index] + " ";
    log.error("Unknown option(s): %s", rest.c_str());
    o.badCommandLine = true;
  }
  return o;
}

std::string usageText(const std::string& programName) {
  std::string u;
  u += "Usage: " + programName + "\n";
  u += "Options:\n";
  u += " [-o outputImageFile]\n";
  u += "     The name of the output file. The file must have a TIFF or "
       "RGBA extension. (default=inputImageFile_out.tif)\n";
  u += "\n";
  u += "Image Cutting:\n";
  u += " [-l lowerLeftX, lowerLeftY]\n";
  u += "     The x,y coordinates of the lower left corner of the piece to "
       "be cut out of the original image. [Default=0,0]\n";
  u += "     For example: -l 1050,3000\n";
  u += " [-w cutWidth]\n";
  u += "     The width of the \"cut\" image. [Default=maxWidth of image].\n";
  u += "     For example: -w 720\n";
  u += " [-h cutHeight]\n";
  u += "     The height of the \"cut\" image. [Default=maxHeight of image].\n";
  u += "     For example: -h 486\n";
  u += "\n";
  u += "Image Scaling:\n";
  u += " [-f finalWidth, finalHeight]\n";
  u += "     The final width,height of the output image."
       "[Default=original image size].\n";
  u += " [-S scaledWidth, scaledHeight]\n";
  u += "     The final width,height of the data cut after scaling."
       "[Default=final image size].\n";
  u += " [-m method to use for scaling]\n";
  u += "     The algorithm/method used to scale the image (if scaling is "
       "required. Choose either 'colorAverage' (default) or "
       "'fixedPalette' to preserve the image's existing color palette.\n";
  u += "\n";
  u += "Image Alpha Channel Creation:\n";
  u += " [-a R,G,B]\n";
  u += "     The RBG values of the color to be replaced with an "
       "alpha channel (100% transparency). (Default=no replacement)"
       "Note: This can be a list of colors to replace with transparency:"
       "i.e. :  -a R1,G1,B1:R2,G2,B2:etc where delimeter = ':'\n";
  u += " [-A maxOutputAlpha]\n";
  u += "    Used to limit the opacity of the output file.\n";
  u += "Greyscale to alpha Mask:\n";
  u += " [-M]\n";
  u += "    Convert grey RGB values to full white with alpha equal to R. "
       "Used to convert greyscale satellite data to usefull RGBA. "
       "Does not effect non-greyscale values of composite rad/sat data. \n";
  u += "\n";
  u += "\n";
  u += "Image Smoothing:\n";
  u += " [-s] \n";
  u += "     Smooth the image after processing (default=no smoothing)\n";
  u += "\n";
  u += "Image Overlay/Alpha Blending:\n";
  u += " [-b blendImageFile]\n";
  u += "     The name of the file to merge with the input file. The "
       "blend file is placed OVER the input image using the blend "
       "file's alpha channel to determine which pixels can be seen.\n";
  u += " -i inputImageFile\n";
  u += "    The name of the input image file. The file must be a non-RLE "
       "encoded RGBA image or a TIFF image.\n";
  u += " -F forcedAlphaVal\n";
  u += "    Non negative values force the alpha in the blended image\n";
  u += "\n";
  u += " [-p blendFilePosX,blendFilePosY]\n";
  u += "     The x,y coordinates of where the blend should be placed "
       "the top of the image. [Default=0,0]\n";
  u += "     For example: -p 50,300\n";
  u += " [-e sampleNumber]\n";
  u += "     Use one of the extra samples (alpha masks) for blending "
       "     if present. The sample number indicates which channel/sample"
       "     to use. Default = 1 (1st sample = std alpha channel)."
       " [-r]\n";
  u += "     Produce a Radar Stats file containing the Rain Score and"
       "     Rain Density. (name = input-file-name + _out.stats)"
       " [-c ConfigFileName]\n";
  u += "     Provide the name of a Python config file."
       "     (default file location is in $QELPERSDIR/conf)"
       "     This file can replace the RainColor-to-Intensity map.\n";
  u += "\n";
  return u;
}

void printUsage(const std::string& programName) {
  std::string text = usageText(programName);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace tessick
