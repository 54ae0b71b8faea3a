// tessick: cuts, scales, pads, alpha-masks, blends and smooths images in
// one run of a pipeline of steps. See image_pipeline.h.
#include "image_pipeline.h"

int main(int argc, char** argv) { return tessick::tessickMain(argc, argv); }
