#include "TruncateLogJob.h"

#include "Clock.h"
#include "Config.h"
#include "DataMap.h"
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
  if (!file.exists()) {
    log.info("no outstanding log file to commit");
    return FoldResult::kFolded;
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
