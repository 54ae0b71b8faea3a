#include "color_palettes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "qel_util/exception.h"
#include "qel_util/python.h"
#include "test/support/log_capture.h"
#include "test_util/tiff_maker.h"

namespace tessick {
namespace {

using qel_util::Severity;

class PaletteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qel_util::Python::init(true); }
  void SetUp() override { clearColorPalettes(); }

  // Runs `code` as a configuration file.
  void load(const std::string& code) {
    std::string path = dir_.file("conf.py");
    std::ofstream(path) << code;
    loadConfigFile(path);
  }

  // Calls `call` (Python, with _config imported) and returns
  // "Type: text" of what it raised, or "" when it returned None.
  std::string raised(const std::string& call) {
    registerConfigModule();
    std::string code =
        "import _config\n"
        "try:\n"
        "    _r = _config." + call + "\n"
        "    _err = '' if _r is None else 'result ' + repr(_r)\n"
        "except Exception as e:\n"
        "    _err = type(e).__name__ + ': ' + str(e)\n";
    std::string error;
    EXPECT_TRUE(qel_util::Python::runString(code, nullptr, &error)) << error;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* err = PyDict_GetItemString(PyModule_GetDict(main), "_err");
    return err ? PyUnicode_AsUTF8(err) : "?";
  }

  tessick_test::TempDir dir_;
};

TEST_F(PaletteTest, SettersFillThePalettesAndLog) {
  qel_test::LogCapture log;
  load("import _config\n"
       "_config.setSmoothedColorPalette([(1, 2, 3, 10), (256, -1, 0, 300), (1, 2, 3, 11)])\n"
       "_config.setSkelpColorPalette([(1, 2, 9, 8, 7), (2, 3, 9, 8, 7), (0, 5, 1, 1, 1)])\n");
  EXPECT_TRUE(log.contains(Severity::kInfo, "Loading 3 Smoothed Rain Colors from config file."));
  EXPECT_TRUE(log.contains(Severity::kInfo, "Loading 3 Skelp Rain Colors from config file."));
  EXPECT_EQ(smoothedRainIntensity(1, 2, 3), 11u);      // the later entry wins
  EXPECT_EQ(smoothedRainIntensity(0, 255, 0), 44u);    // 256 packs as 0, -1 as 255, 300 as 44
  EXPECT_EQ(smoothedRainIntensity(9, 9, 9), 0u);
  EXPECT_EQ(skelpPalette().size(), 3u);
  EXPECT_EQ(skelpKeyForColor(packRGB(9, 8, 7)), 515u);  // highest of 258 and 515
  EXPECT_EQ(skelpColorForKey(258), packRGB(9, 8, 7));
  EXPECT_EQ(skelpColorForKey(5), packRGB(1, 1, 1));
  EXPECT_EQ(skelpColorForKey(4), 0u);
  EXPECT_EQ(skelpKeyForColor(packRGB(1, 2, 3)), 0u);
  EXPECT_EQ(packRGB(1, 2, 3), 0x030201u);
  EXPECT_EQ(packPaletteKey(2, 1), 258u);

  // A later file starts from empty palettes.
  load("import _config\n_config.setSmoothedColorPalette([])\n");
  EXPECT_TRUE(log.contains(Severity::kInfo, "Loading 0 Smoothed Rain Colors from config file."));
  EXPECT_TRUE(smoothedRainPalette().empty());
  EXPECT_TRUE(skelpPalette().empty());
}

TEST_F(PaletteTest, ErrorsRaiseTheirPythonExceptions) {
  const struct {
    const char* call;
    const char* error;
    size_t left;  // entries of the smoothed palette afterwards
  } cases[] = {
      {"setSmoothedColorPalette((1, 2, 3, 4))", "AttributeError: must have some List elements", 5},
      {"setSmoothedColorPalette()", "AttributeError: must have some List elements", 5},
      {"setSmoothedColorPalette([], [])", "AttributeError: must have some List elements", 5},
      {"setSmoothedColorPalette([(1, 1, 1, 1), (2, 2, 2, 2), (3, 3, 3)])",
       "TypeError: lines in list must have 4 ints", 2},
      {"setSmoothedColorPalette([(1, 1, 1, 1.5)])", "TypeError: lines in list must have 4 ints", 0},
      {"setSmoothedColorPalette([[1, 1, 1, 1]])", "TypeError: lines in list must have 4 ints", 0},
      {"setSmoothedColorPalette([(1, 1, 1, 2**40)])", "TypeError: lines in list must have 4 ints",
       0},
      {"setSkelpColorPalette([(1, 2, 3, 4)])", "TypeError: lines in list must have 5 ints", 5},
      {"setSkelpColorPalette([(1, 2, 3, 4, 5)])", "", 5},
  };
  for (const auto& c : cases) {
    clearColorPalettes();
    for (int i = 0; i < 5; ++i) smoothedRainPalette()[100 + i] = 1;
    EXPECT_EQ(raised(c.call), c.error) << c.call;
    EXPECT_EQ(smoothedRainPalette().size(), c.left) << c.call;
  }
}

TEST_F(PaletteTest, AFailingFileThrows) {
  EXPECT_THROW(load("raise ValueError('nope')\n"), qel_util::BaseException);
  EXPECT_THROW(loadConfigFile(dir_.file("missing.py")), qel_util::BaseException);
}

}  // namespace
}  // namespace tessick
