#include "image_file.h"

#include <gtest/gtest.h>

namespace tessick {
namespace {

TEST(ImageFile, BaseName) {
  const struct {
    const char* path;
    bool strip;
    const char* expected;
  } cases[] = {
      {"/a/b/c.tif", true, "c"}, {"c", true, "c"},          {"/a/b.c/d", true, "d"},
      {"/a/b/c.tif", false, "c.tif"}, {"a.b.tif", true, "a.b"}, {"/a/", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageFile::baseName(c.path, c.strip), c.expected) << c.path;
}

}  // namespace
}  // namespace tessick
