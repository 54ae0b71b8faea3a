#include "src/bin/ferrind/FileTransfers.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "qel_util/log.h"
#include "qel_util/simple_parser.h"

namespace ferrind {

namespace {

// A warning is logged when more transfers than this are in progress.
const size_t kManyTransfers = 10;
// Chunks of the active transfer are gathered up to this many bytes before
// they are written.
const size_t kWriteBytes = 256 * 1024;
// Longest temporary path (the size of the name buffer, less its terminator).
const size_t kMaxTmpPath = 255;
// The characters that replace the two trailing X's of a temporary name.
const char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const size_t kNameCharCount = sizeof kNameChars - 1;

qel_util::Log& log() { return qel_util::Log::primary(); }

// Log lines print message ids as signed 32-bit numbers.
int logMsgId(uint32_t msgId) { return static_cast<int>(static_cast<int32_t>(msgId)); }

// The file of a message that its own code (or another message's) aborted
// would otherwise vanish without a word after "file transfer available".
void logDropped(const std::string& fileName, uint32_t msgId) {
  log().warning("file %s of msg %d dropped: the message was aborted", fileName.c_str(),
                logMsgId(msgId));
}

// Bytes written so far as a whole percentage of the announced size,
// truncated; an announced size of 0 counts as done.
unsigned long long percentDone(long long written, uint32_t announced) {
  if (announced == 0) return 100;
  if (written < 0) written = 0;
  unsigned __int128 percent = static_cast<unsigned __int128>(written) * 100u / announced;
  if (percent > ~0ull) return ~0ull;
  return static_cast<unsigned long long>(percent);
}

// Whether `name` is one that createTmpFile_ gives: a last piece of a
// final name, ".tmp" and two of kNameChars.
bool isTmpFileName(const std::string& name) {
  const size_t n = name.size();
  if (n < 7 || name.compare(n - 6, 4, ".tmp") != 0) return false;
  return memchr(kNameChars, name[n - 2], kNameCharCount) != nullptr &&
         memchr(kNameChars, name[n - 1], kNameCharCount) != nullptr;
}

}  // namespace

void removeLeftoverTmpFiles(const std::string& tmpDir) {
  DIR* dir = opendir(tmpDir.empty() ? "/" : tmpDir.c_str());
  // A folder that can't be read fails the transfers, which say so.
  if (dir == nullptr) return;
  struct stat info;
  const bool shared = fstat(dirfd(dir), &info) == 0 && (info.st_mode & S_ISVTX) != 0;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    if (isTmpFileName(entry->d_name)) names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Named as createTmpFile_ names them.
    const std::string path = tmpDir + "/" + name;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (shared) {
      log().warning("leftover temporary file %s kept: the folder is shared", path.c_str());
    } else if (qel_util::File(path).remove()) {
      log().info("removed leftover temporary file %s", path.c_str());
    } else {
      log().warning("can't remove leftover temporary file %s: %s", path.c_str(), strerror(errno));
    }
  }
}

std::string lastPathPiece(const std::string& path) {
  return qel_util::string_split(path, '/').back();
}

FileTransfers::FileTransfers(Owner* owner) : owner_(owner) {}

FileTransfers::~FileTransfers() {
  // Nothing may be aborted any more: write what is gathered, as it goes.
  if (!pending_.empty() && activeFile_.isOpen()) activeFile_.writeAll(pending_.data(), pending_.size());
  activeFile_.close();
}

std::string FileTransfers::tmpPathOf(const std::string& fileName) const {
  InfoMap::const_iterator it = transfers_.find(fileName);
  return it == transfers_.end() ? std::string() : it->second.tmpPath;
}

FileTransfers::InfoMap::iterator FileTransfers::find_(const std::string& fileName,
                                                      int receiverId, uint32_t msgId) {
  InfoMap::iterator it = transfers_.find(fileName);
  if (it == transfers_.end()) return it;
  // A late notification of an older message must not touch a newer transfer
  // of the same name.
  if (it->second.receiverId != receiverId || it->second.msgId != msgId) return transfers_.end();
  return it;
}

void FileTransfers::started(const std::string& fileName, int receiverId, uint32_t msgId,
                            uint32_t size) {
  if (!owner_->transferMsgActive(receiverId, msgId)) {
    logDropped(fileName, msgId);
    return;
  }
  log().info("file transfer starting:  %s, size %u", fileName.c_str(), size);
  closeActiveFile_();
  if (lastPathPiece(fileName).empty() || fileName.find('\0') != std::string::npos) {
    log().error("invalid file name '%s' in msg %d; abort msg", fileName.c_str(),
                logMsgId(msgId));
    owner_->abortTransferMsg(receiverId, msgId);
    return;
  }
  InfoMap::iterator older = transfers_.find(fileName);
  if (older != transfers_.end()) {
    log().error("More than one msg attempting concurrent transfer of: %s %s %d", fileName.c_str(),
                " * Abort prior msg:", logMsgId(older->second.msgId));
    FileInfo prior = older->second;
    owner_->abortTransferMsg(prior.receiverId, prior.msgId);
    // The abort may have ended the older transfer already.
    older = transfers_.find(fileName);
    if (older != transfers_.end()) discardFile_(older);
  }
  if (!openTmpFile_(fileName)) {
    log().error("can't create tmp file in %s for file tran of %s; abort msg",
                owner_->tmpDir().c_str(), fileName.c_str());
    owner_->abortTransferMsg(receiverId, msgId);
    return;
  }
  transfers_[fileName] = FileInfo{receiverId, msgId, size, activeFile_.getTarget()};
  noteTransferCount_();
}

void FileTransfers::data(const std::string& fileName, int receiverId, uint32_t msgId,
                         std::string_view bytes) {
  data(fileName, receiverId, msgId, bytes, std::vector<size_t>{bytes.size()});
}

void FileTransfers::data(const std::string& fileName, int receiverId, uint32_t msgId,
                         std::string_view bytes, const std::vector<size_t>& sizes) {
  size_t offset = 0;
  // Once a chunk has found the transfer's file open and active, the next
  // one finds it so too unless a write failed (which aborts the message):
  // only then do a chunk's checks need to run again.
  bool ready = false;
  for (size_t size : sizes) {
    if (!ready) {
      if (find_(fileName, receiverId, msgId) == transfers_.end()) return;
      if (!owner_->transferMsgActive(receiverId, msgId)) return;
      if (!openTmpFile_(fileName)) {
        log().error("couldn't write file %s; aborting msg", fileName.c_str());
        owner_->abortTransferMsg(receiverId, msgId);
        return;
      }
      ready = true;
    }
    pending_.append(bytes.data() + offset, size);
    offset += size;
    // A failed write is logged and its message aborted by flushActive_.
    if (pending_.size() >= kWriteBytes) ready = flushActive_();
  }
}

void FileTransfers::ended(const std::string& fileName, int receiverId, uint32_t msgId,
                          uint8_t compression, uint32_t lostDatagrams) {
  InfoMap::iterator it = find_(fileName, receiverId, msgId);
  if (it == transfers_.end()) return;
  closeActiveFile_();
  if (!owner_->transferMsgActive(receiverId, msgId)) {
    logDropped(fileName, msgId);
    discardFile_(it);
    return;
  }
  if (compression != 0) {
    log().warning("Unsupported compression (%u) for file (%s), id (%lu)",
                  static_cast<unsigned>(compression), fileName.c_str(),
                  static_cast<unsigned long>(msgId));
    owner_->abortTransferMsg(receiverId, msgId);
    it = find_(fileName, receiverId, msgId);
    if (it != transfers_.end()) discardFile_(it);
    return;
  }
  qel_util::File tmp(it->second.tmpPath);
  const long long stored = tmp.size();
  const uint32_t announced = it->second.size;
  const bool moved = tmp.moveTo(fileName);
  const int moveError = errno;
  if (moved) {
    log().info("received file %s", fileName.c_str());
    if (lostDatagrams > 0) {
      log().warning("file %s stored incomplete: %u datagrams lost, %lld bytes stored of %u announced",
                    fileName.c_str(), lostDatagrams, stored, announced);
    }
  } else if (!tmp.exists()) {
    // Someone else removed it (a ferrind started on the same folder
    // without its lock, say): the destination is not at fault.
    log().error("error renaming file to %s: its temporary file %s is gone", fileName.c_str(),
                it->second.tmpPath.c_str());
    owner_->abortTransferMsg(receiverId, msgId);
  } else {
    log().error("error renaming file to %s: %s", fileName.c_str(), strerror(moveError));
    owner_->abortTransferMsg(receiverId, msgId);
    tmp.remove();
  }
  it = transfers_.find(fileName);
  if (it != transfers_.end()) transfers_.erase(it);
  noteTransferCount_();
}

void FileTransfers::stopped(const std::string& fileName, int receiverId, uint32_t msgId) {
  log().info("msg %d: stop collecting file %s", logMsgId(msgId), fileName.c_str());
  InfoMap::iterator it = find_(fileName, receiverId, msgId);
  if (it != transfers_.end()) discardFile_(it);  // first: its gathered bytes need no writing
  // Any stop closes the active file; its next chunk reopens it.
  closeActiveFile_();
}

void FileTransfers::stopAll() {
  // Nothing gathered is written, so no write can fail and abort a message.
  pending_.clear();
  while (!transfers_.empty()) {
    const std::string fileName = transfers_.begin()->first;
    const FileInfo info = transfers_.begin()->second;
    stopped(fileName, info.receiverId, info.msgId);
  }
  closeActiveFile_();
}

void FileTransfers::noteTransferCount_() {
  const size_t count = transfers_.size();
  if (count <= kManyTransfers) {
    warnedCount_ = 0;
    return;
  }
  if (count <= warnedCount_) return;
  warnedCount_ = count;
  log().warning("File Info Map size = %d entries", static_cast<int>(count));
}

bool FileTransfers::openTmpFile_(const std::string& fileName) {
  InfoMap::iterator it = transfers_.find(fileName);
  if (it != transfers_.end()) {
    if (it->second.tmpPath == activeFile_.getTarget()) {
      return activeFile_.isOpen() || activeFile_.open(true, true);
    }
    logPreemption_(fileName);
    closeActive_();
    activeFile_.setTarget(it->second.tmpPath);
    activeFileName_ = fileName;
    return activeFile_.open(true, true);
  }
  logPreemption_(fileName);
  closeActive_();
  return createTmpFile_(fileName);
}

bool FileTransfers::createTmpFile_(const std::string& fileName) {
  const std::string stem = owner_->tmpDir() + "/" + lastPathPiece(fileName) + ".tmp";
  if (stem.size() + 2 > kMaxTmpPath) {
    log().error("Can't create temp name for file %s", fileName.c_str());
    return false;
  }
  // Try every pair of characters once, from a random start, until a name
  // that does not exist yet can be created. A failed open leaves the
  // unopened file named active; when every name is taken nothing changes.
  static std::minstd_rand random(std::random_device{}());
  const std::string previousTarget = activeFile_.getTarget();
  const size_t combinations = kNameCharCount * kNameCharCount;
  const size_t start = random() % combinations;
  for (size_t n = 0; n < combinations; ++n) {
    size_t pick = (start + n) % combinations;
    std::string path = stem;
    path += kNameChars[pick / kNameCharCount];
    path += kNameChars[pick % kNameCharCount];
    activeFile_.setTarget(path);
    const bool opened = activeFile_.openExclusive();
    if (!opened && errno == EEXIST) continue;
    log().debug("writing new tmp file %s", path.c_str());
    activeFileName_ = fileName;
    return opened;
  }
  activeFile_.setTarget(previousTarget);
  log().error("Can't create temp name for file %s", fileName.c_str());
  return false;
}

bool FileTransfers::flushActive_() {
  if (pending_.empty()) return true;
  const bool ok = activeFile_.isOpen() && activeFile_.writeAll(pending_.data(), pending_.size());
  pending_.clear();
  if (ok) return true;
  log().error("couldn't write file %s; aborting msg", activeFileName_.c_str());
  InfoMap::iterator active = transfers_.find(activeFileName_);
  if (active != transfers_.end()) {
    owner_->abortTransferMsg(active->second.receiverId, active->second.msgId);
  }
  return false;
}

void FileTransfers::closeActive_() {
  flushActive_();
  activeFile_.close();
}

void FileTransfers::closeActiveFile_() {
  closeActive_();
  activeFile_.setTarget("");
  activeFileName_.clear();
}

void FileTransfers::discardFile_(InfoMap::iterator record) {
  if (activeFileName_ == record->first) {
    pending_.clear();  // the file goes: its gathered bytes need no writing
    closeActiveFile_();
  }
  qel_util::File(record->second.tmpPath).remove();
  transfers_.erase(record);
  noteTransferCount_();
}

void FileTransfers::logPreemption_(const std::string& newName) {
  if (activeFile_.getTarget().empty()) return;
  InfoMap::iterator active = transfers_.find(activeFileName_);
  if (!activeFileName_.empty() && active == transfers_.end()) {
    log().error("Bug - activeFile <%s> not empty, but not found.  New file %s",
                activeFileName_.c_str(), newName.c_str());
    return;
  }
  if (active == transfers_.end()) return;
  std::ostringstream line;
  line << "Preempt " << lastPathPiece(activeFileName_) << " ("
       << percentDone(activeFile_.size() + static_cast<long long>(pending_.size()),
                      active->second.size)
       << "% done) ==switch-to==> "
       << lastPathPiece(newName);
  log().info("%s", line.str().c_str());
}

}  // namespace ferrind
