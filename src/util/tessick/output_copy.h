// The last step's result copied to the output file, all or nothing, and
// the file that follows it there (the statistics), which reaches its name
// only after the output reached its own.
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
class StagedFile;
bool copyOutputFile(const std::string& source, const std::string& destination,
                    std::string& reason, StagedFile* follower = nullptr);

// New contents for a file that must reach its name only after the output
// reached its own (with copyOutputFile's `follower`), and never half-
// written. stage() writes them to a new file beside it (created
// exclusively as "<name>.moving.XXXXXX", synced), which takes over the
// permission bits, and as far as the caller may set them the owner and
// group, of the file it replaces; place() renames it over the name. A
// stop signal removes the new file (signal_cleanup.h), except once the
// output is in place: the handler then renames it into place before the
// program ends, so a signal leaves both files old or both new. A folder
// that won't take a new file while the file itself may be written (as
// copyOutputFile() does) holds the file open instead, and place() writes
// into it after a warning: a failure part-way then leaves it damaged, and
// a signal before it leaves it as it was. The destructor removes (or lets
// go of) what was not placed. Single-threaded.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Writes `text` for the file `destination` names (a link followed, also
  // to a file that doesn't exist yet). False, with the reason (an strerror
  // text), when it can't be written: nothing is left beside it and
  // `destination` is as it was. An existing destination that is not a
  // regular file is refused. REQUIRES: nothing staged.
  bool stage(const std::string& destination, const std::string& text, std::string& reason);
  // Puts the text in place. False with the reason when it can't: the new
  // file is removed and the destination is as it was (written into: see
  // above). REQUIRES: staged.
  bool place(std::string& reason);
  // Removes what was staged and not placed.
  void discard();

  bool staged() const { return !target_.empty(); }
  // The file the text goes to (destination with links followed).
  const std::string& target() const { return target_; }
  // The new file beside the target; empty when writing into the target.
  const std::string& newFile() const { return newFile_; }

 private:
  std::string target_;
  std::string newFile_;
  std::string text_;  // kept only to write into the target itself
  int targetFd_ = -1;  // the target held open to be written into
  std::string refusal_;  // why the folder took no new file
};

// True when `a` and `b` name the same file: the same name once links are
// followed, or the same file on disk.
bool sameOutputFile(const std::string& a, const std::string& b);

}  // namespace tessick

#endif  // TESSICK_OUTPUT_COPY_H_
