// tessick: cuts, scales, pads, alpha-masks, blends and smooths images in
// one run of a pipeline of steps. See image_pipeline.h.
#include <cstdio>
#include <exception>
#include <new>

#include "image_pipeline.h"
#include "qel_util/log.h"

// The steps turn their own allocation failures into failed steps; whatever
// still escapes ends the run with a failure status and a logged reason
// rather than an abort.
int main(int argc, char** argv) {
  try {
    return tessick::tessickMain(argc, argv);
  } catch (const std::bad_alloc& e) {
    qel_util::Log::primary().critical("Not enough memory (%s). Cannot continue.", e.what());
  } catch (const std::exception& e) {
    qel_util::Log::primary().critical("Unexpected error: %s. Cannot continue.", e.what());
  } catch (...) {
    qel_util::Log::primary().critical("Unexpected error. Cannot continue.");
  }
  std::fflush(stdout);
  return tessick::kRunFailed;
}
