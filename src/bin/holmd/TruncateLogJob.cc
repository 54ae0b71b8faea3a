#include "TruncateLogJob.h"

#include <errno.h>

#include <cstring>

#include "Clock.h"
#include "Config.h"
#include "DataMap.h"
#include "FileProblem.h"
#include "StoreLock.h"
#include "Transaction.h"
#include "TransactionLog.h"
#include "qel_util/file.h"
#include "qel_util/log.h"
#include "qel_util/value_table.h"

namespace holmd {
namespace {

const char kTimeLastRun[] = "TruncateLogJob.TimeLastRun";

}  // namespace

TruncateLogJob::TruncateLogJob() : timeLastRun_(static_cast<long>(now())) {
  QEL_Corba::ValueTable::instance()->addValue(kTimeLastRun, &timeLastRun_);
}

TruncateLogJob::~TruncateLogJob() {
  QEL_Corba::ValueTable::instance()->removeValue(kTimeLastRun);
}

void TruncateLogJob::execute() { fold(); }

FoldResult TruncateLogJob::fold() {
  StoreLockGuard lock(storeLock());
  if (DataMap::instance() == nullptr) return FoldResult::kNotSaved;
  __atomic_store_n(&timeLastRun_, static_cast<long>(now()), __ATOMIC_RELAXED);
  return commitOutstandingLog();
}

FoldResult TruncateLogJob::commitOutstandingLog() {
  static const std::string* logName = new std::string(getLogFileName());
  qel_util::Log& log = qel_util::Log::primary();
  qel_util::File file(*logName);
  switch (lookFor(*logName)) {
    case Presence::kThere:
      break;
    case Presence::kAbsent:
      log.info("no outstanding log file to commit");
      return FoldResult::kFolded;
    case Presence::kUnknown:
      // A name that can't be looked at may hide a log with commits the data
      // file misses: the fold fails, and the log (if any) is left alone.
      log.error("couldn't look for log file %s: %s", logName->c_str(), std::strerror(errno));
      return FoldResult::kLogUnseen;
  }
  log.info("committing outstanding log file %s", logName->c_str());
  if (!DataMap::instance()->save()) return FoldResult::kNotSaved;
  if (Transaction::logRefused()) {
    // The log holds damage (a replay stopped there, or a torn tail): the
    // table now saved has everything before it, and what follows may be
    // transactions no one else holds. Keep it for inspection, as start-up
    // does; commits stay refused until it is out of the way.
    if (!TransactionLog::moveDamagedAside(*logName)) return FoldResult::kLogStays;
    Transaction::logFolded();
    return FoldResult::kFolded;
  }
  if (!file.remove()) {
    log.error("cannot remove log file %s", logName->c_str());
    return FoldResult::kLogStays;
  }
  // The removal must be durable before new commits recreate the log, or a
  // crash could replay folded transactions over newer data.
  qel_util::syncParentDirectory(*logName);
  Transaction::logFolded();
  return FoldResult::kFolded;
}

}  // namespace holmd
