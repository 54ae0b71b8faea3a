#include "InputFile.h"

#include <errno.h>

#include <cstring>

#include "qel_util/exception.h"
#include "qel_util/file.h"

namespace holmd {
namespace {

const size_t kBufferSize = 1 << 16;

}  // namespace

bool InputFile::open(const std::string& name, const char* source, const std::string& what) {
  auto refuse = [&](const char* reason) {
    throw qel_util::InitException(source, __LINE__,
                                  "couldn't read " + what + name + ": " + reason);
  };
  bool notRegular = false;
  int fd = qel_util::openRegularForReading(name, &notRegular);
  if (fd < 0) {
    if (notRegular) refuse("not a regular file");
    if (errno == ENOENT) return false;
    refuse(std::strerror(errno));
  }
  buffer_.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::in, kBufferSize));
  stream_.rdbuf(buffer_.get());
  stream_.clear();
  return true;
}

}  // namespace holmd
