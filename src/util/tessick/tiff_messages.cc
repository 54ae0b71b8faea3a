#include "tiff_messages.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

namespace tessick {

namespace {

// A damaged file can make libtiff warn on every row: only this much is kept.
const size_t kKeptBytes = 2048;

std::string& collected() {
  static std::string messages;
  return messages;
}

void collect(const char* module, const char* format, va_list args) {
  std::string& messages = collected();
  if (messages.size() >= kKeptBytes) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (!messages.empty()) messages += "; ";
  if (module != nullptr && *module != '\0') messages += std::string(module) + ": ";
  messages += text;
  if (messages.size() > kKeptBytes) messages.resize(kKeptBytes);
}

}  // namespace

void installTiffMessageHandlers() {
  TIFFSetErrorHandler(collect);
  TIFFSetWarningHandler(collect);
}

void clearTiffMessages() { collected().clear(); }

std::string withTiffMessages(const std::string& text) {
  std::string& messages = collected();
  std::string line = text;
  if (!messages.empty()) line += ": " + messages;
  line += ".";
  messages.clear();
  return line;
}

}  // namespace tessick
