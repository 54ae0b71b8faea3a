// The last step's result copied to the output file, all or nothing.
#ifndef TESSICK_OUTPUT_COPY_H_
#define TESSICK_OUTPUT_COPY_H_

#include <string>

namespace tessick {

// Copies the file `source` to `destination` without ever leaving a partial
// output: the bytes go to a new file in the destination's folder (created
// exclusively), which is synced and then renamed over `destination`. An
// existing destination keeps its permission bits; a link is followed and
// the file it names is replaced. On failure returns false with the reason
// (an strerror text) in `reason`: the new file is removed and whatever
// `destination` held is untouched. An existing destination that is not a
// regular file (a folder, a device) is refused.
bool copyOutputFile(const std::string& source, const std::string& destination,
                    std::string& reason);

}  // namespace tessick

#endif  // TESSICK_OUTPUT_COPY_H_
