#include "DamagedFile.h"

#include <errno.h>
#include <unistd.h>

#include "Clock.h"
#include "qel_util/file.h"

namespace holmd {

std::string keepDamaged(const std::string& name, KeepBy how) {
  const std::string base = name + ".damaged." + std::to_string(now());
  for (int n = 0;; ++n) {
    const std::string kept = n == 0 ? base : base + "." + std::to_string(n);
    if (qel_util::File(kept).exists()) continue;
    bool done;
    if (how == KeepBy::kRename) {
      done = qel_util::File(name).rename(kept);
    } else {
      done = ::link(name.c_str(), kept.c_str()) == 0;
      if (!done && errno == EEXIST) continue;
    }
    if (!done) return std::string();
    qel_util::syncParentDirectory(kept);
    return kept;
  }
}

}  // namespace holmd
