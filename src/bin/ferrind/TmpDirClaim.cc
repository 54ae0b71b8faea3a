#include "src/bin/ferrind/TmpDirClaim.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "qel_util/log.h"
#include "src/bin/ferrind/FileTransfers.h"

namespace ferrind {

namespace {

// How often a claim that finds the folder held exclusively looks again.
const int kRetryMs = 10;

qel_util::Log& log() { return qel_util::Log::primary(); }

void warnNotSwept(const std::string& folder, const char* reason) {
  log().warning("can't lock temporary folder %s: %s; leftover temporary files not removed",
                folder.c_str(), reason);
}

}  // namespace

TmpDirClaim::TmpDirClaim(const std::string& tmpDir, int waitMs) {
  const std::string folder = tmpDir.empty() ? "/" : tmpDir;
  if (!lock_.open(folder)) {
    warnNotSwept(folder, strerror(errno));
    return;
  }
  struct stat info;
  if (fstat(lock_.fd(), &info) == 0 && (info.st_mode & S_ISVTX) != 0) {
    // Anyone may make files in a shared folder, and nothing is removed
    // there: a lock would guard nothing.
    removeLeftoverTmpFiles(tmpDir);
    return;
  }
  // Every running ferrind holds the folder shared; a claim that gets it
  // exclusively is alone and sweeps. Another claim holds it exclusively
  // only while it sweeps (and for a moment while it changes its lock to
  // shared): this one then looks again.
  bool swept = false;
  for (int waited = 0;; waited += kRetryMs) {
    if (lock_.tryLock(true)) {
      if (!swept) removeLeftoverTmpFiles(tmpDir);
      swept = true;
      if (lock_.tryLock(false)) return;
    } else if (errno != EWOULDBLOCK) {
      warnNotSwept(folder, strerror(errno));
      return;
    } else if (lock_.tryLock(false)) {
      if (!swept) {
        log().warning("temporary folder %s is in use by another ferrind: leftover temporary "
                      "files not removed",
                      folder.c_str());
      }
      return;
    }
    if (waited >= waitMs) {
      if (swept) {
        log().warning("can't lock temporary folder %s: another process holds it", folder.c_str());
      } else {
        warnNotSwept(folder, "another process holds it");
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

}  // namespace ferrind
