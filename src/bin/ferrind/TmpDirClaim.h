// A ferrind's claim on its temporary folder, held while the object lives.
//
// Every ferrind holds a shared lock on its temporary folder while it runs
// (the system drops it when the process ends, a killed one too). At the
// claim, an exclusive lock shows that no other ferrind runs on the folder:
// only then are the temporary files that a killed run left there removed
// (removeLeftoverTmpFiles). A folder in use by another ferrind gets one
// warning and is not swept, and one that can't be locked likewise. A
// shared folder with the sticky bit (such as /tmp) is never locked: files
// are only listed there, never removed.
// Not thread-safe: made and destroyed on the main thread.
#ifndef FERRIND_TMP_DIR_CLAIM_H_
#define FERRIND_TMP_DIR_CLAIM_H_

#include <string>

#include "qel_util/file.h"

namespace ferrind {

class TmpDirClaim {
 public:
  // Claims `tmpDir` ("" is the root folder) and sweeps it as above; never
  // throws. Waits at most `waitMs` milliseconds for another claim that
  // holds the folder exclusively (a sweep takes far less).
  explicit TmpDirClaim(const std::string& tmpDir, int waitMs = 2000);
  TmpDirClaim(const TmpDirClaim&) = delete;
  TmpDirClaim& operator=(const TmpDirClaim&) = delete;
  // Drops the lock.
  ~TmpDirClaim() = default;

 private:
  qel_util::FolderLock lock_;
};

}  // namespace ferrind

#endif  // FERRIND_TMP_DIR_CLAIM_H_
