// DataMap's two files: the static file (read only) and the data file.
//
// Both are records "key FS value FS expiration LF" (FS = 0x1C) with nothing
// around them. A record is read field by field up to its delimiter, so a
// last record without its line feed still counts, and one cut inside its key
// or value does not.
//
// The data file is written only by save(), so anything else in it is damage:
// a record cut short, one whose expiration is not a decimal number (a lost or
// extra separator or line feed shifts the fields, and the expiration field
// then holds text), or a last record without its line feed. The load skips
// such records, keeps the whole ones, logs the damage at critical level and
// keeps the file as it was under a name of its own (DamagedFile.h) before
// any save can replace it.
//
// Durability of a save: the whole table goes to a new "<data>.tmp", which is
// synced and closed (each checked), then renamed over the data file, then
// the folder is synced. Only then does save() return true, and only then may
// a caller remove the transaction log.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Clock.h"
#include "Config.h"
#include "DamagedFile.h"
#include "DataMap.h"
#include "Expiration.h"
#include "FileProblem.h"
#include "InputFile.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/log.h"

namespace {

const char kFieldSeparator = '\x1c';
const size_t kWriteChunk = 1 << 20;

// Reads the records of a file one by one.
class RecordReader {
 public:
  enum Result {
    kWhole,         // three fields, each with its delimiter
    kUnterminated,  // the last field ends the file without its line feed
    kCut,           // the file ends inside the key or the value, or right
                    // after the value's separator
    kEnd,           // the file ends before the record's first byte
  };

  explicit RecordReader(std::istream& in) : in_(in) {}

  Result next(std::string& key, std::string& value, std::string& third) {
    start_ = offset_;
    const Field keyEnd = readField(key, kFieldSeparator);
    if (keyEnd == kNothing) return kEnd;
    if (keyEnd == kAtEnd || readField(value, kFieldSeparator) != kDelimited) return kCut;
    switch (readField(third, '\n')) {
      case kDelimited: return kWhole;
      case kAtEnd: return kUnterminated;
      default: return kCut;
    }
  }

  // Where the record last read began, in bytes from the start of the file.
  uint64_t recordStart() const { return start_; }

 private:
  enum Field { kDelimited, kAtEnd, kNothing };

  Field readField(std::string& field, char delimiter) {
    std::getline(in_, field, delimiter);
    if (in_.fail()) return kNothing;  // the end (or an error) before any byte
    offset_ += field.size();
    if (in_.eof()) return kAtEnd;
    ++offset_;
    return kDelimited;
  }

  std::istream& in_;
  uint64_t offset_ = 0;
  uint64_t start_ = 0;
};

// A read error ends the load with InitException, so a half-read file never
// passes for whole.
void throwIfReadFailed(const std::string& name, std::istream& in) {
  if (in.bad()) throw qel_util::InitException("DataMap", __LINE__, "couldn't read " + name);
}

// The data file's expiration field: an optional "-" and decimal digits, as
// save() writes it, and nothing else. Values beyond 32 bits are clamped.
bool parseDataFileExpiration(const std::string& text, int32_t& expiration) {
  const size_t firstDigit = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == firstDigit) return false;
  if (text.find_first_not_of("0123456789", firstDigit) != std::string::npos) return false;
  expiration = holmd::parseExpiration(text);
  return true;
}

// Writes the records of the table to the open descriptor `fd`, a chunk at a
// time.
bool writeTable(int fd, const DataMap::Table& entries, int64_t now) {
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
      if (!qel_util::writeFully(fd, buffer.data(), buffer.size())) return false;
      buffer.clear();
    }
  }
  return qel_util::writeFully(fd, buffer.data(), buffer.size());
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
  holmd::InputFile file;
  if (!file.open(name, "DataMap", "")) return;
  RecordReader reader(file.stream());
  std::string key, value, third;
  while (true) {
    const RecordReader::Result read = reader.next(key, value, third);
    if (read == RecordReader::kEnd || read == RecordReader::kCut) break;
    setStatic(key, value);
  }
  throwIfReadFailed(name, file.stream());
}

void DataMap::loadDataFile() {
  std::string name = getDataFileName();
  qel_util::Log& log = qel_util::Log::primary();
  log.info("loading data file %s", name.c_str());
  const int64_t t0 = holmd::now();
  holmd::InputFile file;
  if (!file.open(name, "DataMap", "")) return;
  RecordReader reader(file.stream());
  std::string key, value, expirationText;
  uint64_t damaged = 0;
  uint64_t firstDamage = 0;
  while (true) {
    const RecordReader::Result read = reader.next(key, value, expirationText);
    if (read == RecordReader::kEnd) break;
    int32_t expiration = 0;
    const bool readable =
        read != RecordReader::kCut && parseDataFileExpiration(expirationText, expiration);
    if (readable) setAt(key, value, expiration, t0);
    if (readable && read == RecordReader::kWhole) continue;
    if (damaged++ == 0) firstDamage = reader.recordStart();
    if (read == RecordReader::kCut) break;
  }
  throwIfReadFailed(name, file.stream());
  if (damaged == 0) return;

  const std::string kept = holmd::keepDamaged(name, holmd::KeepBy::kLink);
  if (kept.empty()) {
    // Going on would let the next save replace the only copy.
    throw qel_util::InitException(
        "DataMap", __LINE__,
        "damaged data file " + name + " can't be kept aside: " + std::strerror(errno));
  }
  log.critical("damaged data file %s kept as %s: %llu damaged record(s), the first at byte %llu",
               name.c_str(), kept.c_str(), static_cast<unsigned long long>(damaged),
               static_cast<unsigned long long>(firstDamage));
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
  const int unlinkError = ::unlink(tempName.c_str()) == 0 ? 0 : errno;
  int fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    // "File exists" would hide why: say what is in the way, or why it
    // couldn't be removed.
    const int error = errno == EEXIST && unlinkError != 0 ? unlinkError : errno;
    log.error("couldn't create temporary file %s: %s", tempName.c_str(),
              holmd::fileProblem(tempName, error).c_str());
    return false;
  }
  bool written = writeTable(fd, entries_, t) && qel_util::FileIo::current().dataSync(fd) == 0;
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
