#include "bfg_image_file.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "command_line_options.h"
#include "qel_util/log.h"
#include "trace.h"

namespace tessick {

namespace {

// Tiles stay open together: make sure the process may hold that many
// descriptors, as far as the hard limit allows.
void allowOpenFiles(size_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  rlim_t target = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted
                                                                             : limit.rlim_max;
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The whole grid file, read through `fd`; false with the reason when a
// read fails.
bool readAll(int fd, std::string& text, std::string& reason) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

BFGImageFile::BFGImageFile(const std::string& name, bool verbose)
    : TIFFImageFile(name, verbose),
      rowCount_(0),
      columnCount_(0),
      fileCount_(0),
      gridWidth_(0),
      gridHeight_(0),
      gridChannels_(0) {
  compressionCode_ = kCompressionOther;
}

BFGImageFile::~BFGImageFile() { close(); }

bool BFGImageFile::readGridFile() {
  qel_util::Log& log = qel_util::Log::primary();
  std::string text;
  std::string reason;
  const int fd = openRegularFile(name_, reason);
  const bool read = fd >= 0 && readAll(fd, text, reason);
  if (fd >= 0) ::close(fd);
  if (!read) {
    log.error("The image file %s could not be opened: %s. Cannot continue.", name_.c_str(),
              reason.c_str());
    return false;
  }
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) {
    log.error("Invalid BFG File. No File Count(?) in %s", name_.c_str());
    return false;
  }
  fileCount_ = readInt32(line);
  if (!std::getline(in, line)) {
    log.error("Invalid BFG File. No Column Count(?) in %s", name_.c_str());
    return false;
  }
  columnCount_ = readInt32(line);
  if (columnCount_ >= 1) rowCount_ = fileCount_ / columnCount_;
  traceLine(verbose_, "Grid File Count = " + std::to_string(fileCount_));
  traceLine(verbose_, "Grid Row Count  = " + std::to_string(rowCount_));
  traceLine(verbose_, "Grid Col Count  = " + std::to_string(columnCount_));
  while (std::getline(in, line)) {
    traceLine(verbose_, "Reading Files - " + line);
    tileNames_.push_back(line);
  }
  const int names = static_cast<int>(tileNames_.size());
  if (names != fileCount_) {
    log.error("Invalid BFG File. File Count = %d. Actual File Count = %d", fileCount_, names);
    return false;
  }
  if (columnCount_ < 1) {
    log.error("Invalid BFG File. Column Count (%d) must be at least 1.", columnCount_);
    return false;
  }
  if (columnCount_ > names) {
    log.error("Invalid BFG File. Column Count > File Count (%d).", columnCount_);
    return false;
  }
  if (names % columnCount_ != 0) {
    log.error("Invalid BFG File. Column count must be EVEN multiple of file count.");
    return false;
  }
  return true;
}

bool BFGImageFile::openTiles() {
  allowOpenFiles(tileNames_.size() + 64);
  bool valid = true;
  for (size_t i = 0; i < tileNames_.size(); ++i) {
    auto tile = std::make_unique<TIFFImageFile>(tileNames_[i], verbose_);
    if (tile->open(false)) {
      channels_ = tile->getChannels();
      if (i % columnCount_ == 0) gridHeight_ += tile->getHeight();
      if (i < static_cast<size_t>(columnCount_)) gridWidth_ += tile->getWidth();
    } else {
      if (tile->openErrno() == EMFILE || tile->openErrno() == ENFILE) {
        qel_util::Log::primary().error(
            "Too many files open to read tile %zu (%s) of %s: raise the open-file limit.", i,
            tileNames_[i].c_str(), name_.c_str());
      }
      valid = false;
    }
    tiles_.push_back(std::move(tile));
  }
  if (!valid) {
    close();
    tiles_.clear();
    qel_util::Log::primary().error("Invalid BFG File. Invalid Grid File.");
  }
  return valid;
}

bool BFGImageFile::open(bool) {
  if (!readGridFile() || !openTiles()) return false;
  gridChannels_ = channels_;
  width_ = gridWidth_;
  height_ = gridHeight_;
  traceLine(verbose_, "Opening " + name_ + " [r]");
  traceLine(verbose_, "  width        = " + std::to_string(width_));
  traceLine(verbose_, "  height       = " + std::to_string(height_));
  traceLine(verbose_, "  numChannels  = " + std::to_string(channels_));
  traceLine(verbose_, "  compresssion = " + std::to_string(compressionCode_));
  fileType_ = kFileGrid;
  opened_ = true;
  return true;
}

Row BFGImageFile::readRow(uint32_t row, uint32_t firstColumn, uint32_t count) {
  traceLine(verbose_, "Read Request: row = " + std::to_string(row) + "; x_offset = " +
                          std::to_string(firstColumn) + "; length = " + std::to_string(count));
  Row result = newRow(count);
  if (tiles_.empty() || columnCount_ < 1) return result;
  const uint32_t columns = static_cast<uint32_t>(columnCount_);

  // The tile row holding `row`, found through the heights of the left tiles.
  uint32_t rowStart = 0;
  int tileRow = -1;
  for (int r = 0; r < rowCount_; ++r) {
    const TIFFImageFile& first = *tiles_[static_cast<size_t>(r) * columns];
    const uint64_t last = uint64_t{rowStart} + first.getHeight() - 1;
    traceLine(verbose_, "Reading BFG grid row = " + std::to_string(r));
    traceLine(verbose_, "   current Y-extents for " + first.getName() + " = " +
                            std::to_string(rowStart) + " to " + std::to_string(last));
    if (row > last || first.getHeight() == 0) {
      traceLine(verbose_, "Still looking for row " + std::to_string(row) + ". Keep going...");
      rowStart += first.getHeight();
      continue;
    }
    tileRow = r;
    traceLine(verbose_, "Found row " + std::to_string(row) + ". (Actual row = " +
                            std::to_string(row - rowStart) + ")");
    break;
  }
  if (tileRow < 0) return result;  // beyond the grid: zeros
  const uint32_t rowInside = row - rowStart;

  uint32_t wanted = count;
  uint32_t done = 0;
  uint32_t wantedColumn = firstColumn;
  uint32_t columnStart = 0;
  for (uint32_t c = 0; c < columns; ++c) {
    const size_t index = static_cast<size_t>(tileRow) * columns + c;
    TIFFImageFile& tile = *tiles_[index];
    const uint32_t tileWidth = tile.getWidth();
    const uint64_t lastColumn = uint64_t{columnStart} + tileWidth - 1;
    traceLine(verbose_, "   Reading BFG grid column = " + std::to_string(c));
    traceLine(verbose_, "      current X-extents for " + tile.getName() + " = " +
                            std::to_string(columnStart) + " to " + std::to_string(lastColumn));
    if (wantedColumn > lastColumn || tileWidth == 0) {
      traceLine(verbose_, "      Looking for x-offset " + std::to_string(wantedColumn) +
                              ". Keep going...");
      columnStart += tileWidth;
      continue;
    }
    const uint32_t columnInside = wantedColumn - columnStart;
    traceLine(verbose_, "   Found column " + std::to_string(wantedColumn) + ". Actual column = " +
                            std::to_string(columnInside) + " (" + tile.getName() + ")");
    uint32_t piece = wanted;
    if (uint64_t{columnInside} + piece > tileWidth) {
      piece = tileWidth - columnInside;
      wanted -= piece;
    }
    traceLine(verbose_, "Reading " + tile.getName() + ". GridFile [" + std::to_string(index) +
                            "]. Row = " + std::to_string(rowInside) + ". X-Offset = " +
                            std::to_string(columnInside) + ". len = " + std::to_string(piece) +
                            ". remainder = " + std::to_string(wanted));
    // A tile shorter than its row's first tile has nothing for this row.
    if (rowInside < tile.getHeight()) {
      Row pixels = tile.readRow(rowInside, columnInside, piece);
      if (!pixels) return nullptr;
      std::memcpy(result.get() + done, pixels.get(), sizeof(RowPixel) * piece);
    }
    done += piece;
    if (done == count) {
      traceLine(verbose_, "Total Read Amount = " + std::to_string(done));
      return result;
    }
    columnStart += tileWidth;
    wantedColumn = columnStart;
  }
  return result;
}

bool BFGImageFile::writeRow(uint32_t row, const RowPixel*, uint32_t) {
  qel_util::Log::primary().error("Error writing row %u of %s: grid files are read-only.", row,
                                 name_.c_str());
  return false;
}

bool BFGImageFile::close() {
  bool ok = true;
  for (auto& tile : tiles_) {
    if (tile && !tile->close()) ok = false;
  }
  return ok;
}

}  // namespace tessick
