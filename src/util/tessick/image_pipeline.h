// One run of the tool: the configuration file, the input, the steps in
// their fixed order, the copy to the output file and the clean-up.
//
// Each step reads the current image and writes a new temporary TIFF file,
// which becomes the next step's current image; only the current image is
// open at any time. Temporary files are removed at the end of a good run
// unless the run is verbose; after a failed step the earlier steps' files
// stay on disk and the failed step leaves none of its own. SIGTERM, SIGINT
// and SIGHUP remove the temporaries (those a verbose run keeps excepted)
// and the new output file not yet renamed, and end the run by the signal
// (signal_cleanup.h); the statistics file reaches its name only after the
// output image, so a signal leaves both old or, once the image is in
// place, both new. A log or standard output that can't be written (its
// reader gone) doesn't end the run: SIGPIPE is ignored. A step that runs
// out of memory is a failed step. Statistics that can't be written
// still let the output image be written; the run then ends with kRunFailed.
#ifndef TESSICK_IMAGE_PIPELINE_H_
#define TESSICK_IMAGE_PIPELINE_H_

#include <memory>
#include <string>
#include <vector>

#include "command_line_options.h"
#include "image_file.h"
#include "output_copy.h"

namespace tessick {

// Exit statuses of a run.
enum RunStatus { kRunOk = 0, kRunBadInput = 1, kRunFailed = -1 };

class ImagePipeline {
 public:
  // `options` must outlive the pipeline; the pipeline fills in the output
  // name and the defaulted sizes.
  explicit ImagePipeline(CommandLineOptions& options);
  ImagePipeline(const ImagePipeline&) = delete;
  ImagePipeline& operator=(const ImagePipeline&) = delete;
  ~ImagePipeline();

  // Runs everything after the command line and returns the exit status.
  // REQUIRES: the log and the Python interpreter are set up.
  int run();

  // The extension of `name`: from its last '.' on, or "" without one.
  static std::string extensionOf(const std::string& name);
  // The default output name: `input` up to its last '.', then "_out.tif".
  static std::string defaultOutputName(const std::string& input);

 private:
  bool loadConfiguration();
  std::unique_ptr<ImageFile> makeInputImage(int& status);
  void fillCutDefaults();
  bool fillDefaults();
  int runSteps();
  // Takes over the step's result, closes the current image and, when the
  // step succeeded, makes the result current. Logs `errorText` (already
  // formatted) and returns false when the step failed.
  bool finishStep(bool ok, const char* traceText, const std::string& errorText);
  // Copies the current image to the output, then puts `statistics` (null:
  // none) in place, and removes the temporaries.
  int finish(StagedFile* statistics);
  void adoptResult();

  CommandLineOptions& options_;
  std::unique_ptr<ImageFile> input_;
  ImageFile* current_;
  ImageFile* result_;
  std::vector<std::unique_ptr<ImageFile>> temporaries_;
};

// The whole program: log and interpreter start-up, the command line, the
// run. Returns the exit status.
int tessickMain(int argc, char** argv);

}  // namespace tessick

#endif  // TESSICK_IMAGE_PIPELINE_H_
