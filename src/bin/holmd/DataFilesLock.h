// Keeps holmd's data file and transaction log to one process.
//
// Two daemons on the same files would both replay and append to the one log
// and save over the one data file, and whichever saved last would drop the
// commits the other acknowledged. So each file is held by an exclusive
// flock() on "<name>.lock" beside it, which holds the holder's pid as text
// (for the refusal line) and stays when the daemon ends; the file's folder
// is locked shared as well. The system drops the locks when the holder's
// last descriptor closes, however the process ends, so a killed daemon never
// blocks its successor. A lock belongs to the open file, not the process: a
// fork keeps it for the process that runs on. Names are followed to their
// files, so a relative and an absolute name of one file meet at one lock.
//
// Where the lock file can neither be made nor found (a folder read-only to
// this process, or a full disk), the folder itself is locked exclusively
// instead: coarser, as it keeps out every other daemon with files there.
//
// Not thread-safe; main takes it once, before the files are read.
#ifndef HOLMD_DATA_FILES_LOCK_H_
#define HOLMD_DATA_FILES_LOCK_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace holmd {

class DataFilesLock {
 public:
  DataFilesLock() = default;
  // Releases every lock held.
  ~DataFilesLock();
  DataFilesLock(const DataFilesLock&) = delete;
  DataFilesLock& operator=(const DataFilesLock&) = delete;

  // Locks the files `names` for this process. Throws qel_util::InitException
  // when another process holds one of them ("ds.dat and ds.log are held by
  // another holmd (pid 1234)", the pid where a lock file tells it), or when
  // a lock can't be taken ("couldn't lock ds.dat: ds.dat.lock is a folder");
  // nothing stays locked then. A folder that can be neither written nor read
  // can't be locked: a warning says so, and the rest is locked.
  void lock(const std::vector<std::string>& names);

 private:
  enum class Outcome { kTaken, kHeldElsewhere, kFailed };
  struct Held {
    int fd;
    dev_t device;
    ino_t inode;
    bool exclusive;
  };

  // Locks the open `fd` (taking it over: kept, or closed), exclusively or
  // shared. A file already held (under another name) is not locked twice;
  // its lock is made exclusive when asked. kFailed leaves errno set.
  Outcome take(int fd, bool exclusive);
  void releaseAll();

  std::vector<Held> held_;
};

}  // namespace holmd

#endif  // HOLMD_DATA_FILES_LOCK_H_
