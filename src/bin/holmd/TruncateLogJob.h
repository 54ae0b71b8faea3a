// The scheduled job that folds the transaction log into the data file: when
// a log exists, the table is saved and, only if that save succeeded, the log
// is removed; a log whose commits are refused because it holds damage is
// kept beside the data instead (TransactionLog::moveDamagedAside), never removed.
// Publishes "TruncateLogJob.TimeLastRun".
//
// execute() takes the store lock for the whole run and does nothing when the
// table is gone. commitOutstandingLog() is the fold itself; its callers hold
// the store lock (execute(), DataStore_impl::checkDataFile).
#ifndef HOLMD_TRUNCATELOGJOB_H_
#define HOLMD_TRUNCATELOGJOB_H_

#include "qel_util/job_scheduler.h"

namespace holmd {

class TruncateLogJob : public QEL_Corba::Job {
 public:
  TruncateLogJob();
  ~TruncateLogJob() override;
  void execute() override;

  // REQUIRES: the store lock is held and the table exists. The log name is
  // read from the configuration at the first call and kept.
  static void commitOutstandingLog();

  long timeLastRun() const { return __atomic_load_n(&timeLastRun_, __ATOMIC_RELAXED); }

 private:
  long timeLastRun_;
};

}  // namespace holmd

#endif  // HOLMD_TRUNCATELOGJOB_H_
