// A grid of TIFF tiles presented as one read-only image.
//
// The ".bfg" text file holds the tile count, the column count and one tile
// name per line, row-major from the top. Tile names are opened as written
// (relative to the current directory). All tiles stay open from open() to
// close(); a row request reads one scanline from each tile it touches.
// Tiles whose sizes break the grid's row and column layout never cause a
// read outside a tile or the result: the uncovered part of a row stays 0.
#ifndef TESSICK_BFG_IMAGE_FILE_H_
#define TESSICK_BFG_IMAGE_FILE_H_

#include <memory>
#include <string>
#include <vector>

#include "tiff_image_file.h"

namespace tessick {

class BFGImageFile : public TIFFImageFile {
 public:
  BFGImageFile(const std::string& name, bool verbose);
  ~BFGImageFile() override;

  // Always opens for reading; forWrite is ignored.
  bool open(bool forWrite) override;
  Row readRow(uint32_t row, uint32_t firstColumn, uint32_t count) override;
  // A grid is never written: always false.
  bool writeRow(uint32_t row, const RowPixel* pixels, uint32_t count) override;
  bool close() override;

 private:
  bool readGridFile();
  bool openTiles();

  int rowCount_;
  int columnCount_;
  int fileCount_;
  std::vector<std::string> tileNames_;
  std::vector<std::unique_ptr<TIFFImageFile>> tiles_;
  uint32_t gridWidth_;
  uint32_t gridHeight_;
  uint32_t gridChannels_;
};

}  // namespace tessick

#endif  // TESSICK_BFG_IMAGE_FILE_H_
