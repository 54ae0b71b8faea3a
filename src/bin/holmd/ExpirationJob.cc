#include "ExpirationJob.h"

#include "Clock.h"
#include "DataMap.h"
#include "StoreLock.h"
#include "qel_util/log.h"
#include "qel_util/value_table.h"

namespace holmd {
namespace {
const char kTimeLastRun[] = "ExpirationJob.TimeLastRun";
}

ExpirationJob::ExpirationJob() : timeLastRun_(static_cast<long>(now())) {
  QEL_Corba::ValueTable::instance()->addValue(kTimeLastRun, &timeLastRun_);
}

// Withdrawn so the table never reads a destroyed job.
ExpirationJob::~ExpirationJob() { QEL_Corba::ValueTable::instance()->removeValue(kTimeLastRun); }

void ExpirationJob::execute() {
  StoreLockGuard lock(storeLock());
  if (DataMap::instance() == nullptr) return;
  __atomic_store_n(&timeLastRun_, static_cast<long>(now()), __ATOMIC_RELAXED);
  qel_util::Log::primary().info("checking for expired entries");
  DataMap::instance()->removeExpired();
}

}  // namespace holmd
