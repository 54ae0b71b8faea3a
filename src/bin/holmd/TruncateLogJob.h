// The scheduled job that folds the transaction log into the data file: when
// a log exists, the table is saved and, only if that save succeeded, the log
// is removed; a log whose commits are refused because it holds damage is
// kept beside the data instead (TransactionLog::moveDamagedAside), never removed.
// Publishes "TruncateLogJob.TimeLastRun".
//
// fold() (and execute(), for the scheduler) takes the store lock for the
// whole run and does nothing when the table is gone. commitOutstandingLog()
// is the fold itself; its callers hold the store lock (fold(),
// DataStore_impl::checkDataFile). Both say whether the fold succeeded: no
// log is left behind that the data file doesn't hold.
#ifndef HOLMD_TRUNCATELOGJOB_H_
#define HOLMD_TRUNCATELOGJOB_H_

#include "qel_util/job_scheduler.h"

namespace holmd {

class TruncateLogJob : public QEL_Corba::Job {
 public:
  TruncateLogJob();
  ~TruncateLogJob() override;
  void execute() override;
  // One run, as execute(). True when there was no log, or it was saved into
  // the data file and removed (or, when damaged, kept aside); false when the
  // save or the removal failed (the log stays for the next fold), or the
  // table is gone.
  bool fold();

  // REQUIRES: the store lock is held and the table exists. The log name is
  // read from the configuration at the first call and kept. The result is
  // fold()'s.
  static bool commitOutstandingLog();

  long timeLastRun() const { return __atomic_load_n(&timeLastRun_, __ATOMIC_RELAXED); }

 private:
  long timeLastRun_;
};

}  // namespace holmd

#endif  // HOLMD_TRUNCATELOGJOB_H_
