// The store lock: the one process-wide lock under which all work on the table
// and the transaction log runs, one piece at a time.
//
// omniORB serves requests on many threads, the job scheduler runs jobs on its
// own thread, and main runs start-up, signal work and shutdown: each job run,
// save, fold, start-up or shutdown step holds this lock from its start to its
// end. DataMap and TransactionLog take no lock themselves, and Transaction
// only the table mutex when it applies a commit; their callers hold the rest.
//
// It is two recursive mutexes, always taken in this order:
//   - the work mutex keeps those pieces of work and commits apart: it is
//     held by everything above, and by the leader of a commit group from
//     gathering the group until its transactions are applied (CommitQueue.h);
//   - the table mutex is held while the table is read or changed.
// lock() takes both. A get takes the table mutex alone (TableLockGuard), so
// it is served while a commit group waits for its log write and sync, and
// never sees that group, which reaches the table only afterwards, under both
// mutexes and whole. Every change to the table holds both.
//
// Recursive, so that main can hold it across several start-up steps whose
// clean-ups take it again when an exception unwinds them.
#ifndef HOLMD_STORE_LOCK_H_
#define HOLMD_STORE_LOCK_H_

#include <mutex>

namespace holmd {

class StoreLock {
 public:
  StoreLock() {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Both mutexes: work, then table.
  void lock() {
    work_.lock();
    table_.lock();
  }
  void unlock() {
    table_.unlock();
    work_.unlock();
  }

  std::recursive_mutex& work() { return work_; }
  std::recursive_mutex& table() { return table_; }

 private:
  std::recursive_mutex work_;
  std::recursive_mutex table_;
};

StoreLock& storeLock();

typedef std::lock_guard<StoreLock> StoreLockGuard;

// Holds the table mutex alone: for reading the table (or whether it exists)
// without waiting for a commit group's sync.
class TableLockGuard {
 public:
  TableLockGuard() : lock_(storeLock().table()) {}

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace holmd

#endif  // HOLMD_STORE_LOCK_H_
