#include "image_scaler.h"

#include <cmath>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "color_palettes.h"
#include "qel_util/log.h"
#include "trace.h"

namespace tessick {

namespace {

// A float as the standard stream writes a double by default.
std::string streamed(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// The fixed palette's colour-to-key look-up for every pixel of a scaling:
// the highest key of each colour, as skelpKeyForColor gives, built once.
class KeyIndex {
 public:
  KeyIndex() {
    for (const auto& entry : skelpPalette()) keys_[entry.second] = entry.first;  // ascending
  }
  uint32_t keyFor(uint32_t color) const {
    auto it = keys_.find(color);
    return it == keys_.end() ? 0 : it->second;
  }

 private:
  std::unordered_map<uint32_t, uint32_t> keys_;
};

}  // namespace

float previousCellIndex(float x) {
  float whole = std::floor(x);
  return whole == x ? x - 1 : whole;
}

bool ImageScaler::scale(uint32_t newWidth, uint32_t newHeight, int method, ImageFile*& result) {
  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  if (newWidth == 0) newWidth = width;
  if (newHeight == 0) newHeight = height;
  traceLine(verbose_, "Scaling image to size " + std::to_string(newWidth) + "," +
                          std::to_string(newHeight));
  if (width == 0 || height == 0) {
    qel_util::Log::primary().error("Cannot scale the empty image %s.", image_->getName().c_str());
    return false;
  }
  const float fx = static_cast<float>(static_cast<double>(static_cast<float>(newWidth)) / width);
  const float fy = static_cast<float>(static_cast<double>(static_cast<float>(newHeight)) / height);
  if (fx == 1.0f && fy == 1.0f) {
    qel_util::Log::primary().info("No scaling needed for %s.", image_->getName().c_str());
    return true;
  }
  traceLine(verbose_, "  newWidth  = " + std::to_string(newWidth));
  traceLine(verbose_, "  newHeight = " + std::to_string(newHeight));
  traceLine(verbose_, "  oldWidth  = " + std::to_string(width));
  traceLine(verbose_, "  oldHeight = " + std::to_string(height));

  auto output = createOutput("SCALE_", newWidth, newHeight, image_->getChannels());
  if (!output) return false;
  bool ok = true;
  if (method == kColorAverage) {
    ok = scaleColorAverage(fx, fy, newWidth, newHeight, *output);
  } else if (method == kFixedPalette) {
    ok = scaleFixedPalette(fx, fy, newWidth, newHeight, *output);
  } else {
    // No method fills the rows; they are written blank so the file is still
    // a readable TIFF of the new size.
    Row blank = newRow(newWidth);
    for (uint32_t y = 0; ok && y < newHeight; ++y) ok = output->writeRow(y, blank.get(), newWidth);
  }
  return finishOutput(std::move(output), ok, "Image Scale Complete.", result);
}

void ImageScaler::traceFactors(float fx, float fy) const {
  if (!verbose_) return;
  auto line = [](const char* label, float f, const char* none) {
    std::string text = label + streamed(f);
    text += f < 1 ? " (reducing)" : f > 1 ? " (enlarging)" : none;
    return text;
  };
  traceLine(true, line("  Scaling Factor X = ", fx, " (No Scaling in X)"));
  traceLine(true, line("  Scaling Factor Y = ", fy, " (No Scaling in Y)"));
}

bool ImageScaler::scaleColorAverage(float fx, float fy, uint32_t newWidth, uint32_t newHeight,
                                    ImageFile& output) {
  return scaleRows(fx, fy, newWidth, newHeight, false, output);
}

bool ImageScaler::scaleFixedPalette(float fx, float fy, uint32_t newWidth, uint32_t newHeight,
                                    ImageFile& output) {
  return scaleRows(fx, fy, newWidth, newHeight, true, output);
}

// The column loop does not depend on the row, so each output column's
// source cells and weights are worked out once, in the order the loop
// visits them (right to left).
std::vector<std::vector<ImageScaler::ColumnCell>> ImageScaler::columnCells(float fx,
                                                                           uint32_t newWidth,
                                                                           float maxX) const {
  std::vector<std::vector<ColumnCell>> cells(newWidth);
  for (uint32_t j = 0; j < newWidth; ++j) {
    const double left = j / static_cast<double>(fx);
    double right = (j + 1) / static_cast<double>(fx);
    if (!(right > left)) continue;
    float cx;
    do {
      cx = previousCellIndex(static_cast<float>(right));
      ColumnCell cell;
      cell.cx = cx;
      cell.wx = cx > left ? right - cx : right - left;
      // The source width bounds the cell too, so a rounding of the factors
      // can never reach outside the row.
      cell.inside = cx < maxX && cx >= 0 && cx < static_cast<float>(image_->getWidth());
      cell.column = cell.inside ? static_cast<uint32_t>(static_cast<int64_t>(cx)) : 0;
      cells[j].push_back(cell);
      right = cx;
    } while (left < cx);
  }
  return cells;
}

bool ImageScaler::scaleRows(float fx, float fy, uint32_t newWidth, uint32_t newHeight,
                            bool palette, ImageFile& output) {
  traceFactors(fx, fy);
  const uint32_t width = image_->getWidth();
  const uint32_t height = image_->getHeight();
  const uint32_t channels = image_->getChannels();
  const bool hasA = channels > 3;
  const bool hasX = channels > 4;
  const float invArea = static_cast<float>(1 / (static_cast<double>(fx) * fy));
  const float maxX = static_cast<float>(std::floor(newWidth / static_cast<double>(fx) + 0.5));
  const float maxY = static_cast<float>(std::floor(newHeight / static_cast<double>(fy) + 0.5));
  const auto cells = columnCells(fx, newWidth, maxX);

  // Accumulators per output column: R, G, B, A, X (colour average) or the
  // key's low byte, high byte, -, A, X (palette average).
  std::vector<float> acc(static_cast<size_t>(newWidth) * 5);
  std::vector<uint32_t> keys(palette ? width : 0);
  std::unique_ptr<KeyIndex> keyIndex(palette ? new KeyIndex() : nullptr);
  Row out = newRow(newWidth);
  uint32_t reported = 0;

  for (uint32_t y = 0; y < newHeight; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const double top = y / static_cast<double>(fy);
    const float topF = static_cast<float>(top);
    double bottom = (y + 1) / static_cast<double>(fy);
    if (top < bottom) {
      float r;
      do {
        r = previousCellIndex(static_cast<float>(bottom));
        const float wy = r > topF ? static_cast<float>(bottom - r) : static_cast<float>(bottom - topF);
        if (r < maxY && r >= 0 && r < static_cast<float>(height)) {
          Row source = image_->readRow(static_cast<uint32_t>(static_cast<int64_t>(r)), 0, width);
          if (!source) return false;
          if (palette) {
            for (uint32_t cx = 0; cx < width; ++cx) {
              const RowPixel& p = source[cx];
              keys[cx] = keyIndex->keyFor(packRGB(p.r, p.g, p.b));
            }
          }
          for (uint32_t j = 0; j < newWidth; ++j) {
            float* a = &acc[static_cast<size_t>(j) * 5];
            for (const ColumnCell& cell : cells[j]) {
              if (!cell.inside) {
                traceLine(verbose_ && !palette, "rightEdge = " + streamed(cell.cx) +
                                                    " maxX = " + streamed(maxX));
                continue;
              }
              const double w = cell.wx * wy;
              const RowPixel& p = source[cell.column];
              if (palette) {
                const uint32_t k = keys[cell.column];
                a[0] = static_cast<float>(a[0] + w * (k & 255));
                a[1] = static_cast<float>(a[1] + w * ((k >> 8) & 255));
              } else {
                a[0] = static_cast<float>(a[0] + w * p.r);
                a[1] = static_cast<float>(a[1] + w * p.g);
                a[2] = static_cast<float>(a[2] + w * p.b);
              }
              if (hasA) a[3] = static_cast<float>(a[3] + w * p.a);
              if (hasX) a[4] = static_cast<float>(a[4] + w * p.x);
            }
          }
        } else if (verbose_ && !palette) {
          traceLine(true, "lowerEdge = " + streamed(r) + " maxY = " + streamed(maxY));
        }
        bottom = r;
      } while (r > topF);
    }
    auto sample = [invArea](float value) {
      return static_cast<int>(value / static_cast<double>(invArea) + 0.5);
    };
    for (uint32_t j = 0; j < newWidth; ++j) {
      const float* a = &acc[static_cast<size_t>(j) * 5];
      RowPixel& p = out[j];
      if (palette) {
        const uint32_t key = ((sample(a[1]) & 255) << 8) | (sample(a[0]) & 255);
        const uint32_t color = skelpColorForKey(key);
        p.r = color & 255;
        p.g = (color >> 8) & 255;
        p.b = (color >> 16) & 255;
      } else {
        p.r = sample(a[0]) & 255;
        p.g = sample(a[1]) & 255;
        p.b = sample(a[2]) & 255;
      }
      if (hasA) p.a = sample(a[3]) & 255;
      if (hasX) p.x = sample(a[4]) & 255;
    }
    if (!output.writeRow(y, out.get(), newWidth)) return false;
    const uint32_t percent = static_cast<uint32_t>(uint64_t{y} * 100 / newHeight);
    if (percent != reported && percent % 5 == 0) {
      reported = percent;
      traceLine(verbose_, "  " + std::to_string(percent) + "% complete.");
    }
  }
  traceLine(verbose_, "  100% complete.");
  return true;
}

}  // namespace tessick
