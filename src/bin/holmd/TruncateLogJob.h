// The scheduled job that folds the transaction log into the data file: when
// a log exists, the table is saved and, only if that save succeeded, the log
// is removed; a log whose commits are refused because it holds damage is
// kept beside the data instead (TransactionLog::moveDamagedAside), never removed.
// Publishes "TruncateLogJob.TimeLastRun".
//
// fold() (and execute(), for the scheduler) takes the store lock for the
// whole run and does nothing when the table is gone. commitOutstandingLog()
// is the fold itself; its callers hold the store lock (fold(),
// DataStore_impl::checkDataFile). Both say how the fold ended (FoldResult):
// only kFolded leaves no log behind.
#ifndef HOLMD_TRUNCATELOGJOB_H_
#define HOLMD_TRUNCATELOGJOB_H_

#include "qel_util/job_scheduler.h"

namespace holmd {

// How a fold ended.
enum class FoldResult {
  kFolded,     // no log, or the log was saved into the data file and removed
               // (a damaged one kept aside)
  kNotSaved,   // the data file couldn't be saved (or the table is gone): the
               // log stays and keeps the commits the data file misses
  kLogStays,   // the data file holds every commit, but the log couldn't be
               // removed (or moved aside) and stays at its name
  kLogUnseen,  // whether a log is at its name couldn't be looked at (only
               // "no such file" means no log): one may be there, keeping
               // commits the data file misses; nothing was saved
};

class TruncateLogJob : public QEL_Corba::Job {
 public:
  TruncateLogJob();
  ~TruncateLogJob() override;
  void execute() override;
  // One run, as execute(): kFolded when there was no log, or it was saved
  // into the data file and removed (or, when damaged, kept aside); kNotSaved
  // when the save failed or the table is gone; kLogStays when only the
  // removal failed; kLogUnseen when the log's name couldn't be looked at
  // (logged at error level "couldn't look for log file %s: REASON"). The
  // log left by a failed fold waits for the next fold.
  FoldResult fold();

  // REQUIRES: the store lock is held and the table exists. The log name is
  // read from the configuration at the first call and kept. The result is
  // fold()'s.
  static FoldResult commitOutstandingLog();

  long timeLastRun() const { return __atomic_load_n(&timeLastRun_, __ATOMIC_RELAXED); }

 private:
  long timeLastRun_;
};

}  // namespace holmd

#endif  // HOLMD_TRUNCATELOGJOB_H_
