// DataMap's two files: the static file (read only) and the data file.
//
// Both are records "key FS value FS expiration LF" (FS = 0x1C) with nothing
// around them. A record is read field by field up to its delimiter, so a
// last record without its line feed still counts, and one cut inside its key
// or value does not.
//
// Durability of a save: the whole table goes to a new "<data>.tmp", which is
// synced and closed (each checked), then renamed over the data file, then
// the folder is synced. Only then does save() return true, and only then may
// a caller remove the transaction log.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <istream>
#include <string>

#include "Clock.h"
#include "Config.h"
#include "DataFileIo.h"
#include "DataMap.h"
#include "Expiration.h"
#include "InputFile.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/log.h"

namespace {

const char kFieldSeparator = '\x1c';
const size_t kWriteChunk = 1 << 20;

// Calls apply(key, value, third field) for every record of `name`. Throws
// InitException when the file exists but can't be read or is not a regular
// file, and on a read error, so a half-read file never passes for whole.
template <class Apply>
void readRecords(const std::string& name, Apply apply) {
  holmd::InputFile file;
  if (!file.open(name, "DataMap", "")) return;
  std::istream& in = file.stream();
  std::string key, value, third;
  auto readRecord = [&] {
    std::getline(in, key, kFieldSeparator);
    std::getline(in, value, kFieldSeparator);
    std::getline(in, third, '\n');
  };
  readRecord();
  while (!in.fail() && !in.bad()) {
    apply(key, value, third);
    readRecord();
  }
  if (in.bad()) {
    throw qel_util::InitException("DataMap", __LINE__, "couldn't read " + name);
  }
}

// Writes the records of the table to the open descriptor `fd`, a chunk at a
// time.
bool writeTable(int fd, const DataMap::Table& entries, int64_t now) {
  const holmd::DataFileIo& io = holmd::dataFileIo();
  std::string buffer;
  buffer.reserve(kWriteChunk + 4096);
  for (const auto& item : entries) {
    const DataMap::Entry& entry = item.second;
    if (!entry.hasDynamic || holmd::isExpired(entry.expiration, now)) continue;
    buffer.append(item.first);
    buffer.push_back(kFieldSeparator);
    buffer.append(entry.value);
    buffer.push_back(kFieldSeparator);
    buffer.append(std::to_string(static_cast<long>(entry.expiration)));
    buffer.push_back('\n');
    if (buffer.size() >= kWriteChunk) {
      if (!io.write(fd, buffer.data(), buffer.size())) return false;
      buffer.clear();
    }
  }
  return io.write(fd, buffer.data(), buffer.size());
}

}  // namespace

void DataMap::load() {
  entries_.clear();
  expiryIndex_.clear();
  scanIt_ = expiryIndex_.end();
  publishSize();
  loadStaticFile();
  loadDataFile();
}

void DataMap::loadStaticFile() {
  std::string name = getStaticFileName();
  qel_util::Log::primary().info("loading static data file %s", name.c_str());
  readRecords(name, [this](const std::string& key, const std::string& value,
                           const std::string&) { setStatic(key, value); });
}

void DataMap::loadDataFile() {
  std::string name = getDataFileName();
  qel_util::Log::primary().info("loading data file %s", name.c_str());
  const int64_t t0 = holmd::now();
  readRecords(name, [this, t0](const std::string& key, const std::string& value,
                               const std::string& expiration) {
    setAt(key, value, holmd::parseExpiration(expiration), t0);
  });
}

bool DataMap::save() {
  qel_util::Log& log = qel_util::Log::primary();
  const std::string dataName = getDataFileName();
  const std::string tempName = dataName + ".tmp";
  log.info("writing data to temporary file %s", tempName.c_str());
  const int64_t t = holmd::now();

  // Whatever a failed save left under the temporary name goes first; the
  // file is then made new, so it is never a FIFO (whose open would block), a
  // link to somewhere else, or another file's inode.
  ::unlink(tempName.c_str());
  int fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    log.error("couldn't create temporary file %s: %s", tempName.c_str(), std::strerror(errno));
    return false;
  }
  bool written = writeTable(fd, entries_, t) && holmd::dataFileIo().sync(fd);
  int writeError = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    writeError = errno;
  }
  if (!written) {
    log.error("couldn't write temporary file %s: %s", tempName.c_str(),
              std::strerror(writeError));
    ::unlink(tempName.c_str());
    return false;
  }

  qel_util::File temp(tempName);
  if (!temp.rename(dataName)) {
    log.info("couldn't rename file %s to %s", tempName.c_str(), dataName.c_str());
    return false;
  }
  log.info("renamed temp. file as permanent data file %s", dataName.c_str());
  if (!qel_util::syncParentDirectory(dataName)) {
    log.error("couldn't sync the folder of %s", dataName.c_str());
    return false;
  }
  return true;
}
