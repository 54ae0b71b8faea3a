#include "DataFileIo.h"

#include <unistd.h>

#include <atomic>

#include "qel_util/file.h"

namespace holmd {
namespace {

bool writeToFile(int fd, const char* data, size_t size) {
  return qel_util::writeFully(fd, data, size);
}

bool syncFile(int fd) { return ::fdatasync(fd) == 0; }

const DataFileIo kFileIo = {&writeToFile, &syncFile};

std::atomic<const DataFileIo*> installed{&kFileIo};

}  // namespace

const DataFileIo& dataFileIo() { return *installed.load(std::memory_order_acquire); }

const DataFileIo* setDataFileIo(const DataFileIo* io) {
  return installed.exchange(io != nullptr ? io : &kFileIo);
}

}  // namespace holmd
