// The two colour palettes a configuration file can fill, and the Python
// module `_config` through which it fills them.
//
// SmoothedRainPalette maps a colour (packRGB) to a rain intensity 0..255;
// SkelpPalette maps a 16-bit palette key (packPaletteKey) to a colour. Both
// are process-wide, empty at start, filled only while the configuration
// file runs and read afterwards. Look-ups of absent entries give 0.
// Single-threaded; the Python parts REQUIRE the GIL.
#ifndef TESSICK_COLOR_PALETTES_H_
#define TESSICK_COLOR_PALETTES_H_

#include <cstdint>
#include <map>
#include <string>

namespace tessick {

// Red in the low byte, then green, then blue; the top byte 0.
inline uint32_t packRGB(int r, int g, int b) {
  return (static_cast<uint32_t>(r) & 255) | ((static_cast<uint32_t>(g) & 255) << 8) |
         ((static_cast<uint32_t>(b) & 255) << 16);
}
// k1 is the high byte, k2 the low byte.
inline uint32_t packPaletteKey(int k2, int k1) {
  return (static_cast<uint32_t>(k2) & 255) | ((static_cast<uint32_t>(k1) & 255) << 8);
}

using ColorPalette = std::map<uint32_t, uint32_t>;

// The palettes themselves, for the module functions and tests.
ColorPalette& smoothedRainPalette();
ColorPalette& skelpPalette();

// Empties both palettes.
void clearColorPalettes();

// Registers the module `_config`, empties both palettes and runs `fileName`
// as Python. Throws the utility library's BaseException when the file can't
// be read, is not a regular file (a FIFO, a device, a folder) or raises.
// REQUIRES: the interpreter runs, the GIL is held.
void loadConfigFile(const std::string& fileName);
// Registers `_config` only (loadConfigFile's first step).
void registerConfigModule();

// The intensity stored for colour (r, g, b), or 0.
uint32_t smoothedRainIntensity(uint8_t r, uint8_t g, uint8_t b);
// The colour stored under `key`, or 0.
uint32_t skelpColorForKey(uint32_t key);
// The highest key whose colour equals `color` (all 32 bits), or 0.
uint32_t skelpKeyForColor(uint32_t color);

}  // namespace tessick

#endif  // TESSICK_COLOR_PALETTES_H_
