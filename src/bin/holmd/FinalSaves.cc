#include "FinalSaves.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "FileProblem.h"
#include "qel_util/log.h"

namespace holmd {
namespace {

// What is at a file's name as the next start sees it (stat: links
// followed). Only "no such file" means nothing is there.
struct Look {
  bool regular = false;  // a regular file
  int error = 0;         // the look failed with this error: anything may be there
  std::string obstacle;  // what stops the next start, which reads only regular
                         // files ("ds.log is a folder"); empty when nothing does
};

Look lookAt(const std::string& name) {
  Look look;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) look.error = errno;
    return look;
  }
  look.regular = S_ISREG(st.st_mode);
  look.obstacle = notRegularText(name, st.st_mode);
  return look;
}

}  // namespace

bool reportFinalSaves(const FinalSaves& saves) {
  if (saves.fold == FoldResult::kFolded && saves.tableSaved) return true;
  const std::string& data = saves.dataName;
  const std::string& log = saves.logName;
  const Look dataLook = lookAt(data);
  const Look logLook = lookAt(log);
  // Either save that succeeded wrote the whole table after the last commit.
  const bool dataHoldsAll =
      saves.fold == FoldResult::kFolded || saves.fold == FoldResult::kLogStays || saves.tableSaved;
  std::string where;
  bool logUnseenSaid = false;
  if (dataHoldsAll) {
    where = "the data file " + data + " already holds every commit";
    if (logLook.regular) {
      where += "; the transaction log " + log +
               " stays and its replay at the next start changes nothing";
    }
  } else if (logLook.regular) {
    where = "the transaction log " + log + " keeps every commit and is replayed at the next start";
  } else if (logLook.error != 0) {
    // Can't look is not "no log": one may be there with the only copy of
    // later commits.
    where = "the transaction log " + log + " may keep commits that the data file " + data +
            " misses, but couldn't be looked at: " + std::strerror(logLook.error);
    logUnseenSaid = true;
  } else {
    where = "the data file " + data +
            " holds the commits up to its last save, and no transaction log is at " + log +
            " to keep later ones";
  }
  for (const auto& file : {std::make_pair(&data, &dataLook), std::make_pair(&log, &logLook)}) {
    const Look& look = *file.second;
    if (!look.obstacle.empty()) {
      where += "; " + look.obstacle + ", which stops the next start until it is moved away";
    } else if (look.error != 0 && !(file.first == &log && logUnseenSaid)) {
      where += "; " + *file.first + " couldn't be looked at: " + std::strerror(look.error);
    }
  }
  qel_util::Log::primary().critical("%s: %s",
                                    saves.tableSaved ? "final fold failed" : "final save failed",
                                    where.c_str());
  return false;
}

}  // namespace holmd
