#include "InputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qel_util/exception.h"

namespace holmd {
namespace {

const size_t kBufferSize = 1 << 16;

}  // namespace

bool InputFile::open(const std::string& name, const char* source, const std::string& what) {
  auto refuse = [&](const char* reason) {
    throw qel_util::InitException(source, __LINE__,
                                  "couldn't read " + what + name + ": " + reason);
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    refuse(std::strerror(errno));
  }
  struct stat st;
  const char* problem = nullptr;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  }
  if (problem != nullptr) {
    ::close(fd);
    refuse(problem);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  buffer_.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::in, kBufferSize));
  stream_.rdbuf(buffer_.get());
  stream_.clear();
  return true;
}

}  // namespace holmd
