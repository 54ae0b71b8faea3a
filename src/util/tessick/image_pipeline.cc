#include "image_pipeline.h"

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "alpha_channel_creator.h"
#include "bfg_image_file.h"
#include "color_palettes.h"
#include "image_blender.h"
#include "image_border.h"
#include "image_scaler.h"
#include "image_smoother.h"
#include "output_copy.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/log.h"
#include "qel_util/python.h"
#include "radar_statistics.h"
#include "signal_cleanup.h"
#include "tessickter.h"
#include "tiff_image_file.h"
#include "trace.h"

namespace tessick {

namespace {

std::string formatted(const char* format, const std::string& a) {
  int size = std::snprintf(nullptr, 0, format, a.c_str());
  std::string text(size > 0 ? size : 0, '\0');
  std::snprintf(&text[0], text.size() + 1, format, a.c_str());
  return text;
}

// Runs one step's work. Running out of memory inside it is that step's
// failure, reported like any other: logged here, false to the caller.
template <typename Work>
bool withinMemory(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc& e) {
    qel_util::Log::primary().error("Not enough memory for this step (%s).", e.what());
  } catch (const std::length_error& e) {
    qel_util::Log::primary().error("Not enough memory for this step (%s).", e.what());
  }
  return false;
}

}  // namespace

ImagePipeline::ImagePipeline(CommandLineOptions& options)
    : options_(options), current_(nullptr), result_(nullptr) {}

ImagePipeline::~ImagePipeline() {}

std::string ImagePipeline::extensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ImagePipeline::defaultOutputName(const std::string& input) {
  size_t dot = input.rfind('.');
  return (dot == std::string::npos ? input : input.substr(0, dot)) + "_out.tif";
}

bool ImagePipeline::loadConfiguration() {
  if (options_.configFileName.empty()) return true;
  try {
    loadConfigFile(options_.configFileName);
  } catch (const qel_util::BaseException& e) {
    qel_util::Log::primary().critical("Config exception: %s: %s", e.where(), e.what());
    return false;
  }
  return true;
}

std::unique_ptr<ImageFile> ImagePipeline::makeInputImage(int& status) {
  const std::string& name = options_.inputImageFile;
  std::string extension = extensionOf(name);
  traceLine(options_.verbose, "File Type = " + extension);
  if (extension == kTiffExtension || extension == kTiffLongExtension) {
    return std::make_unique<TIFFImageFile>(name, options_.verbose);
  }
  if (extension == kGridExtension) return std::make_unique<BFGImageFile>(name, options_.verbose);
  status = kRunFailed;
  if (extension == kSgiExtension) {
    qel_util::Log::primary().error("No support for RGBA files available.");
    std::puts("No workie yet");
    return nullptr;
  }
  qel_util::Log::primary().error("Unknown file type/extension [%s] in file %s. Cannot Continue.",
                                 extension.c_str(), name.c_str());
  return nullptr;
}

// The cut size defaults to the whole image. The cut checks its rectangle
// itself, so negative corners and sizes reach it as they are.
void ImagePipeline::fillCutDefaults() {
  CommandLineOptions& o = options_;
  if (o.cutWidth == 0 || o.cutHeight == 0) {
    o.cutWidth = static_cast<int>(current_->getWidth());
    o.cutHeight = static_cast<int>(current_->getHeight());
  }
}

// Fills the final and scaled sizes, which default from the cut size, and
// refuses sizes and offsets that come out negative or zero rather than
// letting them wrap in the scaling and border steps.
bool ImagePipeline::fillDefaults() {
  CommandLineOptions& o = options_;
  if (o.finalWidth == 0 || o.finalHeight == 0) {
    o.finalWidth = o.cutWidth;
    o.finalHeight = o.cutHeight;
  }
  int64_t scaledWidth = o.scaledWidth;
  int64_t scaledHeight = o.scaledHeight;
  if (o.scaledWidth == 0 || o.scaledHeight == 0) {
    scaledWidth = int64_t{o.finalWidth} - o.blendFilePosX;
    scaledHeight = int64_t{o.finalHeight} - o.blendFilePosY;
  }
  bool valid = o.finalWidth > 0 && o.finalHeight > 0 && o.blendFilePosX >= 0 &&
               o.blendFilePosY >= 0 && scaledWidth > 0 && scaledHeight > 0 &&
               scaledWidth <= INT32_MAX && scaledHeight <= INT32_MAX;
  if (!valid) {
    qel_util::Log::primary().error(
        "Invalid image geometry: cut %d,%d size %dx%d, final size %dx%d, scaled size %lldx%lld, "
        "position %d,%d. Sizes must be positive and offsets not negative. Cannot continue.",
        o.lowerLeftX, o.lowerLeftY, o.cutWidth, o.cutHeight, o.finalWidth, o.finalHeight,
        static_cast<long long>(scaledWidth), static_cast<long long>(scaledHeight),
        o.blendFilePosX, o.blendFilePosY);
    return false;
  }
  o.scaledWidth = static_cast<int>(scaledWidth);
  o.scaledHeight = static_cast<int>(scaledHeight);
  return true;
}

void ImagePipeline::adoptResult() {
  if (result_ == nullptr) return;
  for (const auto& image : temporaries_) {
    if (image.get() == result_) return;
  }
  temporaries_.emplace_back(result_);
}

bool ImagePipeline::finishStep(bool ok, const char* traceText, const std::string& errorText) {
  adoptResult();
  current_->close();
  if (ok && result_ != nullptr) {
    current_ = result_;
    traceLine(options_.verbose, traceText);
    // Our own file just written: failing to read it back fails the step.
    if (withinMemory([this] { return current_->open(false); })) return true;
  }
  qel_util::Log::primary().error("%s", errorText.c_str());
  return false;
}

int ImagePipeline::runSteps() {
  CommandLineOptions& o = options_;
  const bool verbose = o.verbose;
  if (o.blendRequested) {
    ImageBlender blender(current_, verbose);
    bool ok = withinMemory([&] {
      return blender.blend(o.blendImageFile, static_cast<uint32_t>(o.blendFilePosX),
                           static_cast<uint32_t>(o.blendFilePosY),
                           static_cast<uint32_t>(o.sampleNumber), result_, o.forcedAlphaVal);
    });
    std::string error = "Error while blending " + current_->getName() + " and " +
                        o.blendImageFile + ". Cannot continue.";
    if (!finishStep(ok, "after blending reopen image", error)) return kRunFailed;
    return finish(nullptr);
  }
  fillCutDefaults();
  {
    Tessickter cutter(current_, verbose);
    bool ok = withinMemory([&] {
      return cutter.cut(static_cast<uint32_t>(o.lowerLeftX), static_cast<uint32_t>(o.lowerLeftY),
                        static_cast<uint32_t>(o.cutWidth), static_cast<uint32_t>(o.cutHeight),
                        result_);
    });
    if (!finishStep(ok, "after Tessickter reopen image",
                    formatted("Error while cutting %s. Cannot continue.", current_->getName()))) {
      return kRunFailed;
    }
  }
  if (!fillDefaults()) return kRunFailed;
  if (o.alphaRequested) {
    AlphaChannelCreator creator(current_, verbose);
    bool ok = withinMemory([&] {
      return creator.createAlphaChannel(o.transparentColors, result_,
                                        static_cast<uint8_t>(o.maxOutputAlpha & 255),
                                        o.greyscaleMask);
    });
    if (!finishStep(ok, "after createAlphaChannel reopen image",
                    formatted("Error while creating alpha channel: %s. Cannot continue.",
                              current_->getName()))) {
      return kRunFailed;
    }
  }
  if (o.scaledWidth != o.cutWidth || o.scaledHeight != o.cutHeight) {
    ImageScaler scaler(current_, verbose);
    bool ok = withinMemory([&] {
      return scaler.scale(static_cast<uint32_t>(o.scaledWidth),
                          static_cast<uint32_t>(o.scaledHeight), o.scaleMethod, result_);
    });
    if (!finishStep(ok, "after ImageScaler reopen image",
                    formatted("Error while scaling %s. Cannot continue.", current_->getName()))) {
      return kRunFailed;
    }
  }
  const int64_t left = o.blendFilePosX;
  const int64_t right = int64_t{o.finalWidth} - (int64_t{o.blendFilePosX} + o.scaledWidth);
  const int64_t bottom = o.blendFilePosY;
  const int64_t top = int64_t{o.finalHeight} - (int64_t{o.blendFilePosY} + o.scaledHeight);
  if (left != 0 || right != 0 || bottom != 0 || top != 0) {
    traceLine(verbose, "Creating ImageBorder from " + current_->getName());
    traceLine(verbose, " left=" + std::to_string(left) + " right=" + std::to_string(right) +
                           " bottom=" + std::to_string(bottom) + " top=" + std::to_string(top));
    bool ok = false;
    if (left < 0 || right < 0 || bottom < 0 || top < 0) {
      // A final size smaller than the scaled image plus its position.
      qel_util::Log::primary().error(
          "Border widths must not be negative (left=%lld right=%lld bottom=%lld top=%lld).",
          static_cast<long long>(left), static_cast<long long>(right),
          static_cast<long long>(bottom), static_cast<long long>(top));
    } else {
      ImageBorder border(current_, verbose);
      ok = withinMemory([&] {
        return border.addBorder(static_cast<uint32_t>(left), static_cast<uint32_t>(right),
                                static_cast<uint32_t>(bottom), static_cast<uint32_t>(top),
                                result_);
      });
    }
    if (!finishStep(ok, "after ImageBorder reopen image",
                    formatted("Error while adding borders to %s. Cannot continue.",
                              current_->getName()))) {
      return kRunFailed;
    }
  }
  if (o.smoothImage) {
    traceLine(verbose, "smoothing image");
    ImageSmoother smoother(current_, verbose);
    bool ok = withinMemory([&] { return smoother.smooth(result_); });
    if (!finishStep(ok, "after smoothing reopen image",
                    formatted("Error while smoothing: %s. Cannot continue.", current_->getName()))) {
      return kRunFailed;
    }
  }
  // The statistics are written beside their name now and reach it only
  // after the image reached its own. Missing statistics don't cost the
  // image: it is written all the same, and the run's status then reports
  // what is missing.
  StagedFile statistics;
  bool statisticsWritten = true;
  if (o.radarStats) {
    const std::string name = RadarStatistics::statsFileName(o.outputImageFile);
    if (sameOutputFile(name, o.outputImageFile)) {
      qel_util::Log::primary().error("Couldn't write the statistics file %s: it is the output "
                                     "image.", name.c_str());
      statisticsWritten = false;
    } else {
      RadarStatistics radar(current_, verbose);
      statisticsWritten =
          withinMemory([&] { return radar.writeStats(o.outputImageFile, statistics); });
    }
    if (!statisticsWritten) {
      qel_util::Log::primary().error("Radar statistics for %s were not written.",
                                     current_->getName().c_str());
    }
  }
  const int status = finish(statistics.staged() ? &statistics : nullptr);
  return status == kRunOk && !statisticsWritten ? kRunFailed : status;
}

int ImagePipeline::finish(StagedFile* statistics) {
  const CommandLineOptions& o = options_;
  traceLine(o.verbose, "Generating " + o.outputImageFile + " from " + current_->getName());
  std::string reason;
  const bool copied = copyOutputFile(current_->getName(), o.outputImageFile, reason, statistics);
  current_->close();
  if (!copied) {
    // The result stays in its temporary file; an earlier output and its
    // statistics stay as they were.
    qel_util::Log::primary().error("Couldn't copy %s to %s: %s. Cannot continue.",
                                   current_->getName().c_str(), o.outputImageFile.c_str(),
                                   reason.c_str());
    return kRunFailed;
  }
  int status = kRunOk;
  if (statistics != nullptr && !statistics->place(reason)) {
    qel_util::Log::primary().error(
        "Couldn't write the statistics file %s: %s.",
        RadarStatistics::statsFileName(o.outputImageFile).c_str(), reason.c_str());
    status = kRunFailed;
  }
  for (auto& image : temporaries_) {
    if (!o.verbose) removeTemporary(image->getName());
    image.reset();
  }
  temporaries_.clear();
  return status;
}

int ImagePipeline::run() {
  if (!loadConfiguration()) return kRunFailed;
  if (options_.outputImageFile.empty()) {
    options_.outputImageFile = defaultOutputName(options_.inputImageFile);
  }
  int status = kRunOk;
  input_ = makeInputImage(status);
  if (!input_) return status;
  input_->open(false);
  if (!input_->isOpen()) {
    qel_util::Log::primary().error("%s%s", "Invalid input image ",
                                   options_.inputImageFile.c_str());
    return kRunBadInput;
  }
  current_ = input_.get();
  return runSteps();
}

int tessickMain(int argc, char** argv) {
  // A log or standard output whose reader has gone (a pipe into head, a
  // FIFO whose reader quit) must not end the job half-done, its temporary
  // files left behind: writes there fail with EPIPE instead, which the log
  // and the traces take as lost lines, and the run goes on to its own end.
  ::signal(SIGPIPE, SIG_IGN);
  qel_util::SysLog::init();
  qel_util::Python::init(true);
  installSignalCleanup();
  clearColorPalettes();

  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.push_back("tessick");
  CommandLineOptions options = scanOptions(args);
  if (options.badCommandLine) {
    printUsage(args[0]);
    std::fputs("\n", stdout);
    qel_util::Log& log = qel_util::Log::primary();
    log.error("Error: Bad Command Line provided. Cannot process image file: %s.",
              options.inputImageFile.c_str());
    if (!options.lastOptionError.empty()) log.error("%s", options.lastOptionError.c_str());
    return kRunBadInput;
  }
  ImagePipeline pipeline(options);
  int status = pipeline.run();
  std::fflush(stdout);
  return status;
}

}  // namespace tessick
