// The base of every pipeline step, and the output frame the image-producing
// steps share.
//
// An operation is made with the pipeline's current image (not owned, open
// for reading) and the verbose switch, runs its one working method once and
// is destroyed. Image-producing operations write their result to a new
// temporary TIFF file in tempDir, created exclusively (never an existing
// file or link), close it and hand it to the caller through an
// `ImageFile*&` out-parameter; the caller owns it from then on. Each such
// file is listed for removal by a stopping signal as it is made, and stays
// listed until it is removed (or handed over in a verbose run, which keeps
// its temporaries); see signal_cleanup.h.
//
// tempDir is $QELPERSDIR/data/volatile/tmp when QELPERSDIR is set (even
// empty), else /tmp. A missing directory fails the step.
#ifndef TESSICK_IMAGE_PROCESSOR_H_
#define TESSICK_IMAGE_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "image_file.h"
#include "tiff_image_file.h"

namespace tessick {

class ImageProcessor {
 public:
  ImageProcessor(ImageFile* image, bool verbose);
  ImageProcessor(const ImageProcessor&) = delete;
  ImageProcessor& operator=(const ImageProcessor&) = delete;
  // Removes an output that createOutput made and that was neither handed
  // over nor discarded: the working method ended by an exception (an
  // allocation failure) and the half-written file belongs to no one.
  ~ImageProcessor();

  const std::string& getTempDir() const { return tempDir_; }

  // The temporary directory for the current environment.
  static std::string temporaryDirectory();

 protected:
  // Creates "<tempDir>/<prefix>XXXXXX.tif" exclusively and opens it for
  // writing as a TIFF of the given size and channels, with the current
  // image's extra sample types. Null when that fails (logged; nothing left
  // on disk), and at once for a size larger than a TIFF file can hold.
  std::unique_ptr<TIFFImageFile> createOutput(const char* prefix, uint32_t width, uint32_t height,
                                              uint32_t channels, bool outputVerbose = false);
  // Closes `output`. With `rowsWritten` and a clean close, hands it over
  // through `result`, prints `closingLine` (when not null and verbose) and
  // returns true. Otherwise removes its unfinished file, leaves `result` as
  // it was and returns false: a failed step leaves no file of its own.
  bool finishOutput(std::unique_ptr<TIFFImageFile> output, bool rowsWritten,
                    const char* closingLine, ImageFile*& result);
  // Closes `output` and removes its file, for a step that fails before its
  // rows are written.
  void discardOutput(std::unique_ptr<TIFFImageFile> output);

  ImageFile* image_;
  bool verbose_;
  std::string tempDir_;

 private:
  std::string unfinishedOutput_;  // made by createOutput, not yet handed over
};

}  // namespace tessick

#endif  // TESSICK_IMAGE_PROCESSOR_H_
