#include "Transaction.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "FileProblem.h"
#include "LogFileIo.h"
#include "StoreLock.h"
#include "qel_util/file.h"
#include "qel_util/log.h"

bool Transaction::logTailDamaged_ = false;

namespace {

// The transaction log, kept open between commits and reopened when the file
// at its name is no longer the one we hold (folded away, replaced).
// Guarded by the work mutex of the store lock like everything else here.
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
  if (log) return commitGroup({this}, logFileName);
  add(CommandRef(new holmd::CommitTransactionCommand()));
  {
    holmd::TableLockGuard table;
    apply();
  }
  abort();
  return true;
}

bool Transaction::commitGroup(const std::vector<Transaction*>& group,
                              const std::string& logFileName) {
  // Whatever happens, each transaction of the group is a new one afterwards.
  struct RestartAll {
    const std::vector<Transaction*>& group;
    ~RestartAll() {
      for (Transaction* t : group) t->abort();
    }
  } restart{group};
  std::string records;
  for (Transaction* t : group) {
    t->add(CommandRef(new holmd::CommitTransactionCommand()));
    for (const CommandRef& cmd : t->commands_) cmd->appendRecord(records);
  }
  if (!appendToLog(logFileName, records)) return false;
  // Durable: now the table may show the group, whole.
  holmd::TableLockGuard table;
  for (const Transaction* t : group) t->apply();
  return true;
}

void Transaction::apply() const {
  for (const CommandRef& cmd : commands_) cmd->execute();
}

bool Transaction::appendToLog(const std::string& logFileName, const std::string& records) {
  qel_util::Log& logger = qel_util::Log::primary();
  if (logTailDamaged_) {
    logger.error("transaction log file %s has a torn tail; commit refused until it is folded",
                 logFileName.c_str());
    return false;
  }
  // lstat: a link put at the name is never taken for the log we hold.
  struct stat st;
  const bool existed = ::lstat(logFileName.c_str(), &st) == 0;
  const bool reuse = existed && openLog.file && openLog.name == logFileName &&
                     st.st_dev == openLog.device && st.st_ino == openLog.inode;
  if (!reuse) {
    closeOpenLog();
    // Only a regular file is appended to, opened without waiting: a FIFO at
    // the name would block this commit, and with it every later commit, save
    // and the shutdown, while a link would send the records elsewhere.
    std::unique_ptr<qel_util::File> file(new qel_util::File(logFileName));
    if (!file->openRegularForAppend() || ::fstat(file->fd(), &st) != 0) {
      logger.error("couldn't open transaction log file: %s: %s", logFileName.c_str(),
                   holmd::fileProblem(logFileName, errno).c_str());
      return false;
    }
    openLog.name = logFileName;
    openLog.file = std::move(file);
    openLog.device = st.st_dev;
    openLog.inode = st.st_ino;
  }
  // Only this process appends, under the work mutex: the size is where the
  // group begins.
  const off_t start = st.st_size;
  qel_util::File& file = *openLog.file;
  const holmd::LogFileIo& io = holmd::logFileIo();
  bool ok = io.write(file, records) && io.sync(file) &&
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
