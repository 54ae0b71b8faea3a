#include "FinalSaves.h"

#include <sys/stat.h>

#include "qel_util/log.h"

namespace holmd {
namespace {

// What at `name` stops the next start, which reads only regular files
// ("ds.log is a folder"); empty when nothing does.
std::string obstacleAt(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  if (S_ISDIR(st.st_mode)) return name + " is a folder";
  if (S_ISFIFO(st.st_mode)) return name + " is a FIFO";
  return name + " is not a regular file";
}

}  // namespace

bool reportFinalSaves(const FinalSaves& saves) {
  if (saves.fold == FoldResult::kFolded && saves.tableSaved) return true;
  const std::string& data = saves.dataName;
  const std::string& log = saves.logName;
  struct stat st;
  const bool logStays = ::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Either save that succeeded wrote the whole table after the last commit.
  const bool dataHoldsAll = saves.fold != FoldResult::kNotSaved || saves.tableSaved;
  std::string where;
  if (dataHoldsAll) {
    where = "the data file " + data + " already holds every commit";
    if (logStays) {
      where += "; the transaction log " + log +
               " stays and its replay at the next start changes nothing";
    }
  } else if (logStays) {
    where = "the transaction log " + log + " keeps every commit and is replayed at the next start";
  } else {
    where = "the data file " + data +
            " holds the commits up to its last save, and no transaction log is at " + log +
            " to keep later ones";
  }
  for (const std::string& name : {data, log}) {
    const std::string obstacle = obstacleAt(name);
    if (obstacle.empty()) continue;
    where += "; " + obstacle + ", which stops the next start until it is moved away";
  }
  qel_util::Log::primary().critical("%s: %s",
                                    saves.tableSaved ? "final fold failed" : "final save failed",
                                    where.c_str());
  return false;
}

}  // namespace holmd
