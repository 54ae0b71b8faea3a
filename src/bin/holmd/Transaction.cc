#include "Transaction.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "qel_util/file.h"
#include "qel_util/log.h"

bool Transaction::logTailDamaged_ = false;

namespace {

// The transaction log, kept open between commits and reopened when the file
// at its name is no longer the one we hold (folded away, replaced).
// Guarded by the store lock like everything else here.
struct OpenLog {
  std::string name;
  std::unique_ptr<qel_util::File> file;
  dev_t device = 0;
  ino_t inode = 0;
};
OpenLog openLog;

void closeOpenLog() {
  openLog.file.reset();
  openLog.name.clear();
}

}  // namespace

Transaction::Transaction() { begin(); }

Transaction::~Transaction() {
  if (size() > 0) {
    qel_util::Log::primary().warning("transaction destroyed w/ outstanding commands");
  }
}

void Transaction::begin() { add(CommandRef(new holmd::StartTransactionCommand())); }

void Transaction::add(const CommandRef& cmd) { commands_.push_back(cmd); }

void Transaction::abort() {
  commands_.clear();
  begin();
}

void Transaction::logFolded() {
  logTailDamaged_ = false;
  closeOpenLog();
}

void Transaction::refuseLoggedCommits() { logTailDamaged_ = true; }

bool Transaction::logRefused() { return logTailDamaged_; }

bool Transaction::commit(bool log, const std::string& logFileName) {
  add(CommandRef(new holmd::CommitTransactionCommand()));
  bool durable = true;
  if (log) {
    std::string records;
    for (const CommandRef& cmd : commands_) cmd->appendRecord(records);
    durable = appendToLog(logFileName, records);
  }
  if (durable) {
    for (const CommandRef& cmd : commands_) cmd->execute();
  }
  commands_.clear();
  begin();
  return durable;
}

bool Transaction::appendToLog(const std::string& logFileName, const std::string& records) {
  qel_util::Log& logger = qel_util::Log::primary();
  if (logTailDamaged_) {
    logger.error("transaction log file %s has a torn tail; commit refused until it is folded",
                 logFileName.c_str());
    return false;
  }
  struct stat st;
  const bool existed = ::stat(logFileName.c_str(), &st) == 0;
  const bool reuse = existed && openLog.file && openLog.name == logFileName &&
                     st.st_dev == openLog.device && st.st_ino == openLog.inode;
  if (!reuse) {
    closeOpenLog();
    std::unique_ptr<qel_util::File> file(new qel_util::File(logFileName));
    if (!file->open(true, true) || ::fstat(file->fd(), &st) != 0) {
      logger.error("couldn't open transaction log file: %s", logFileName.c_str());
      return false;
    }
    openLog.name = logFileName;
    openLog.file = std::move(file);
    openLog.device = st.st_dev;
    openLog.inode = st.st_ino;
  }
  // Only this process appends, under the store lock: the size is where the
  // transaction begins.
  const off_t start = st.st_size;
  qel_util::File& file = *openLog.file;
  bool ok = file.writeAll(records.data(), records.size()) && file.sync() &&
            (existed || qel_util::syncParentDirectory(logFileName));
  if (ok) return true;
  logger.error("couldn't write transaction log file %s: %s", logFileName.c_str(),
               std::strerror(errno));
  if (!file.truncate(start) || !file.sync()) {
    logTailDamaged_ = true;
    logger.error("couldn't cut transaction log file %s back to %lld bytes",
                 logFileName.c_str(), static_cast<long long>(start));
  }
  closeOpenLog();
  return false;
}
