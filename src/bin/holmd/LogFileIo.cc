#include "LogFileIo.h"

#include <atomic>

#include "qel_util/file.h"

namespace holmd {
namespace {

bool writeToFile(qel_util::File& file, const std::string& bytes) {
  return file.writeAll(bytes.data(), bytes.size());
}

bool syncFile(qel_util::File& file) { return file.sync(); }

const LogFileIo kFileIo = {&writeToFile, &syncFile};

std::atomic<const LogFileIo*> installed{&kFileIo};

}  // namespace

const LogFileIo& logFileIo() { return *installed.load(std::memory_order_acquire); }

const LogFileIo* setLogFileIo(const LogFileIo* io) {
  return installed.exchange(io != nullptr ? io : &kFileIo);
}

}  // namespace holmd
