// Reading holmd's own files (static, data, transaction log) at start-up.
//
// Only a regular file is read. A FIFO in its place would block start-up
// until some writer came, and a device could be endless: the file is opened
// without blocking and refused unless it is regular, so start-up stops with
// the reason instead.
//
// Not thread-safe: one owner.
#ifndef HOLMD_INPUT_FILE_H_
#define HOLMD_INPUT_FILE_H_

#include <ext/stdio_filebuf.h>

#include <istream>
#include <memory>
#include <string>

namespace holmd {

class InputFile {
 public:
  InputFile() : stream_(nullptr) {}
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Closes the file.
  ~InputFile() = default;

  // Opens `name` for reading. False when it doesn't exist (nothing to read).
  // Throws qel_util::InitException, with `source` as its source name and the
  // message "couldn't read <what><name>: <reason>", when it exists but can't
  // be opened or is not a regular file.
  bool open(const std::string& name, const char* source, const std::string& what);

  // The file's bytes. REQUIRES: open() returned true.
  std::istream& stream() { return stream_; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
  std::istream stream_;
};

}  // namespace holmd

#endif  // HOLMD_INPUT_FILE_H_
