#include "command_line_options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qel_util/log.h"
#include "qel_util/simple_parser.h"

namespace tessick {

int readInt32(const std::string& text) { return qel_util::parseInt32Saturating(text); }

namespace {

// The pair rule: split at the first ','; no ',' is an error.
bool readPair(const std::string& value, int& first, int& second) {
  size_t comma = value.find(',');
  if (comma == std::string::npos) return false;
  first = readInt32(value.substr(0, comma));
  second = readInt32(value.substr(comma + 1));
  return true;
}

// Letters that take a value.
const char kValueOptions[] = "iolwhfSmaAbpeFc";
// Letters without a value.
const char kFlagOptions[] = "Msrv";

bool isOne(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

void optionError(CommandLineOptions& o, const char* text) {
  o.badCommandLine = true;
  if (text != nullptr) o.lastOptionError = text;
}

void applyOption(CommandLineOptions& o, char letter, const std::string& value) {
  switch (letter) {
    case 'i': o.inputImageFile = value; break;
    case 'o': o.outputImageFile = value; break;
    case 'l':
      if (!readPair(value, o.lowerLeftX, o.lowerLeftY)) optionError(o, "invalid -l argument(s).");
      break;
    case 'w': o.cutWidth = readInt32(value); break;
    case 'h': o.cutHeight = readInt32(value); break;
    case 'f':
      if (!readPair(value, o.finalWidth, o.finalHeight)) optionError(o, "invalid -f argument(s).");
      break;
    case 'S':
      if (!readPair(value, o.scaledWidth, o.scaledHeight)) optionError(o, nullptr);
      break;
    case 'm':
      if (value == "colorAverage") {
        o.scaleMethod = 0;
      } else if (value == "fixedPalette") {
        o.scaleMethod = 1;
      } else {
        optionError(o, "invalid -m argument.");
      }
      break;
    case 'a':
      if (parseColorList(value, o.transparentColors) == 0) {
        o.alphaRequested = true;
      } else {
        optionError(o, "invalid/unrecognized -a argument(s).");
      }
      break;
    case 'A': o.maxOutputAlpha = readInt32(value); break;
    case 'M': o.greyscaleMask = true; break;
    case 's': o.smoothImage = true; break;
    case 'b':
      o.blendImageFile = value;
      o.blendRequested = true;
      break;
    case 'p':
      if (!readPair(value, o.blendFilePosX, o.blendFilePosY)) {
        optionError(o, "invalid -p argument(s).");
      }
      break;
    case 'e': o.sampleNumber = readInt32(value); break;
    case 'F': o.forcedAlphaVal = readInt32(value); break;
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
    size_t first = entry.find(',');
    size_t last = entry.rfind(',');
    if (first == std::string::npos || first == last) return 1;
    ColorTriple color;
    color.r = readInt32(entry.substr(0, first));
    color.g = readInt32(entry.substr(first + 1));
    color.b = readInt32(entry.substr(last + 1));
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
