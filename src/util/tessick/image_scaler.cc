#include "image_scaler.h"

#include <algorithm>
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

namespace {

using Accumulate = void (*)(const ImageScaler::ColumnCell*, uint32_t, uint32_t, const RowPixel*,
                            const uint32_t*, float, float*);

// Adds one source row to every output column's accumulators. `planes` holds
// cell k of column j at k * newWidth + j (absent cells are marked outside),
// so the inner loop walks across columns, whose sums are independent and
// overlap in the processor, while each column still takes its cells in the
// column loop's order. Specialised per method and sample count; the
// arithmetic is exactly the recipe's (double products and sums, stored to
// float after each cell).
template <bool kPalette, int kExtra>
void accumulateRow(const ImageScaler::ColumnCell* planes, uint32_t depth, uint32_t newWidth,
                   const RowPixel* source, const uint32_t* keys, float wy, float* acc) {
  for (uint32_t k = 0; k < depth; ++k) {
    const ImageScaler::ColumnCell* plane = planes + static_cast<size_t>(k) * newWidth;
    for (uint32_t j = 0; j < newWidth; ++j) {
      const ImageScaler::ColumnCell& cell = plane[j];
      if (!cell.inside) continue;
      float* a = acc + static_cast<size_t>(j) * 5;
      const double w = cell.wx * wy;
      const RowPixel& p = source[cell.column];
      if (kPalette) {
        const uint32_t key = keys[cell.column];
        a[0] = static_cast<float>(a[0] + w * (key & 255));
        a[1] = static_cast<float>(a[1] + w * ((key >> 8) & 255));
      } else {
        a[0] = static_cast<float>(a[0] + w * p.r);
        a[1] = static_cast<float>(a[1] + w * p.g);
        a[2] = static_cast<float>(a[2] + w * p.b);
      }
      if (kExtra >= 1) a[3] = static_cast<float>(a[3] + w * p.a);
      if (kExtra >= 2) a[4] = static_cast<float>(a[4] + w * p.x);
    }
  }
}

Accumulate accumulate(bool palette, int extra) {
  static const Accumulate kTable[2][3] = {
      {accumulateRow<false, 0>, accumulateRow<false, 1>, accumulateRow<false, 2>},
      {accumulateRow<true, 0>, accumulateRow<true, 1>, accumulateRow<true, 2>}};
  return kTable[palette ? 1 : 0][extra];
}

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
void ImageScaler::columnCells(float fx, uint32_t newWidth, float maxX,
                              std::vector<ColumnCell>& cells, std::vector<size_t>& first) const {
  cells.clear();
  first.assign(static_cast<size_t>(newWidth) + 1, 0);
  for (uint32_t j = 0; j < newWidth; ++j) {
    first[j] = cells.size();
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
      cells.push_back(cell);
      right = cx;
    } while (left < cx);
  }
  first[newWidth] = cells.size();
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
  std::vector<ColumnCell> cells;
  std::vector<size_t> first;
  columnCells(fx, newWidth, maxX, cells, first);
  uint32_t depth = 0;
  for (uint32_t j = 0; j < newWidth; ++j) {
    depth = std::max(depth, static_cast<uint32_t>(first[j + 1] - first[j]));
  }
  ColumnCell absent{};
  absent.inside = false;
  std::vector<ColumnCell> planes(static_cast<size_t>(depth) * newWidth, absent);
  for (uint32_t j = 0; j < newWidth; ++j) {
    for (size_t c = first[j]; c < first[j + 1]; ++c) {
      planes[(c - first[j]) * newWidth + j] = cells[c];
    }
  }
  bool anyOutside = false;
  for (const ColumnCell& cell : cells) anyOutside = anyOutside || !cell.inside;

  // Accumulators per output column: R, G, B, A, X (colour average) or the
  // key's low byte, high byte, -, A, X (palette average).
  std::vector<float> acc(static_cast<size_t>(newWidth) * 5);
  std::vector<uint32_t> keys(palette ? width : 0);
  std::unique_ptr<KeyIndex> keyIndex(palette ? new KeyIndex() : nullptr);
  Row out = newRow(newWidth);
  uint32_t reported = 0;
  // An enlargement reads the same source row for several output rows: keep
  // the last one read.
  Row source;
  int64_t sourceRow = -1;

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
          const int64_t wanted = static_cast<int64_t>(r);
          const bool fresh = wanted != sourceRow;
          if (fresh) {
            source = image_->readRow(static_cast<uint32_t>(wanted), 0, width);
            if (!source) return false;
            sourceRow = wanted;
          }
          if (palette && fresh) {
            for (uint32_t cx = 0; cx < width; ++cx) {
              const RowPixel& p = source[cx];
              keys[cx] = keyIndex->keyFor(packRGB(p.r, p.g, p.b));
            }
          }
          if (verbose_ && !palette && anyOutside) {
            for (const ColumnCell& cell : cells) {
              if (!cell.inside) {
                traceLine(true, "rightEdge = " + streamed(cell.cx) + " maxX = " + streamed(maxX));
              }
            }
          }
          const int extra = hasX ? 2 : hasA ? 1 : 0;
          accumulate(palette, extra)(planes.data(), depth, newWidth, source.get(), keys.data(),
                                     wy, acc.data());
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
