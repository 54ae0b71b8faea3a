#include "image_blender.h"

#include <string>
#include <utility>

#include "qel_util/log.h"
#include "tiff_image_file.h"
#include "trace.h"

namespace tessick {

namespace {

// Offsets came from signed command-line numbers: log them as such.
long signedValue(uint32_t value) { return static_cast<long>(static_cast<int32_t>(value)); }

}  // namespace

void ImageBlender::blendPixel(RowPixel& d, const RowPixel& s, uint32_t sampleNumber,
                              int extraSampleType, int forcedAlphaVal) {
  const int a = sampleNumber == 2 ? s.x : s.a;
  float m;
  float k;
  if (extraSampleType == kAssociatedAlpha) {
    m = 1.0f;
    k = static_cast<float>(1.0 - a / 255.0);
  } else {
    m = static_cast<float>(a / 255.0);
    k = static_cast<float>(1.0 - static_cast<double>(m));
  }
  if (forcedAlphaVal < 0) {
    d.a = static_cast<uint8_t>(d.a + a * (255 - d.a) / 255);
  } else {
    d.a = static_cast<uint8_t>(forcedAlphaVal & 255);
  }
  auto mix = [k, m](uint8_t dc, uint8_t sc) {
    const double value = static_cast<double>(k) * dc + static_cast<double>(m) * sc;
    return static_cast<uint8_t>(static_cast<int>(value) & 255);
  };
  d.r = mix(d.r, s.r);
  d.g = mix(d.g, s.g);
  d.b = mix(d.b, s.b);
}

bool ImageBlender::blend(const std::string& blendImageFile, uint32_t posX, uint32_t posY,
                         uint32_t sampleNumber, ImageFile*& result, int forcedAlphaVal) {
  result = nullptr;
  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  auto output = createOutput("BLEND_", width, height, image_->getChannels(), verbose_);
  if (!output) return false;
  // A failure from here on removes the output again.
  auto fail = [&]() {
    discardOutput(std::move(output));
    return false;
  };

  TIFFImageFile blendFile(blendImageFile, verbose_);
  if (!blendFile.open(false)) return fail();
  qel_util::Log& log = qel_util::Log::primary();
  const uint32_t blendWidth = blendFile.getWidth();
  const uint32_t blendHeight = blendFile.getHeight();
  // Sample number 0 names no extra sample at all: refused like a missing one.
  if (sampleNumber == 0 || sampleNumber > blendFile.getExtraSampleCount()) {
    log.error("Blend file (%s) does not have an alpha channel with this number. Cannot blend "
              "with AA.",
              blendFile.getName().c_str());
    blendFile.close();
    return fail();
  }
  if (blendFile.getChannels() <= 3) {
    log.warning("No Alpha channel(s) in blend file: %s. Blend file will completely overwrite the "
                "original image!",
                blendImageFile.c_str());
  }
  bool placed = false;
  if (posY > height) {
    log.error("Y-Offset (%ld) > original image height (%ld)", signedValue(posY), long{height});
  } else if (posX > width) {
    log.error("X-Offset (%ld) > original image width (%ld)", signedValue(posX), long{width});
  } else if (uint64_t{posX} + blendWidth > width) {
    log.error("x_offset (%ld) + blend file width (%ld) > original image width (%ld)",
              signedValue(posX), long{blendWidth}, long{width});
  } else if (uint64_t{posY} + blendHeight > height) {
    log.error("y_offset (%ld) + blend file height (%ld) > original image height (%ld)",
              signedValue(posY), long{blendHeight}, long{height});
  } else {
    placed = true;
  }
  if (!placed) {
    blendFile.close();
    return fail();
  }
  const int type = blendFile.getExtraSampleType(sampleNumber - 1);
  traceLine(verbose_, "Blending X offset  = " + std::to_string(posX));
  traceLine(verbose_, "Blending Y offset  = " + std::to_string(posY));
  traceLine(verbose_, "Alpha Channel Num (Type) = " + std::to_string(sampleNumber) + " (" +
                          std::to_string(type) + ")");

  const uint32_t firstCovered =
      image_->getTopRowFirst() == 1 ? height - (posY + blendHeight) : posY;
  uint32_t blendRow = 0;
  bool ok = true;
  for (uint32_t r = 0; ok && r < height; ++r) {
    Row row = image_->readRow(r, 0, width);
    if (!row) {
      ok = false;
      break;
    }
    if (r >= firstCovered && blendRow < blendHeight) {
      Row over = blendFile.readRow(blendRow++, 0, blendWidth);
      if (!over) {
        ok = false;
        break;
      }
      for (uint32_t i = 0; i < blendWidth; ++i) {
        blendPixel(row[posX + i], over[i], sampleNumber, type, forcedAlphaVal);
      }
    }
    ok = output->writeRow(r, row.get(), width);
  }
  blendFile.close();
  return finishOutput(std::move(output), ok, "Alpha Blending Complete.", result);
}

}  // namespace tessick
