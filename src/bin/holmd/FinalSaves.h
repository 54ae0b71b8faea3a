// The shutdown's account of its last fold and last save: when either failed,
// one critical line says where every commit is and what at the files' names
// stops the next start.
#ifndef HOLMD_FINAL_SAVES_H_
#define HOLMD_FINAL_SAVES_H_

#include <string>

#include "TruncateLogJob.h"

namespace holmd {

// How the saves of the shutdown went.
struct FinalSaves {
  FoldResult fold = FoldResult::kFolded;  // the last fold
  bool tableSaved = true;                 // the save made as the table was destroyed
  std::string logName;
  std::string dataName;
};

// Returns true when both the fold and the save succeeded. Otherwise logs at
// critical level "final save failed: ..." (the last save failed) or "final
// fold failed: ..." (only the fold did), saying which file holds every
// commit (the data file when either save succeeded, else the data file and
// the log together, or the log alone when its name can't be looked at: it
// may keep commits the data file misses) and naming whatever at the data
// file's or the log's name the next start would refuse ("ds.log is a
// folder") or couldn't be looked at, and returns false. Looks at the files
// as they are now; only "no such file" counts as nothing there.
bool reportFinalSaves(const FinalSaves& saves);

}  // namespace holmd

#endif  // HOLMD_FINAL_SAVES_H_
