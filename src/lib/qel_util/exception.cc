#include "qel_util/exception.h"

namespace qel_util {

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

BaseException::BaseException(const std::string& file, unsigned line, const std::string& message,
                             const std::string& type)
    : where_(baseName(file) + ":" + std::to_string(line) + " (" + type + ")"),
      message_(message),
      line_(line),
      type_(type) {}

const char* BaseException::what() const { return message_.c_str(); }

const char* BaseException::where() const { return where_.c_str(); }

}  // namespace qel_util
