#include "qel_util/simple_parser.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qel_util {
namespace {

// Splits the way the image tool reads its option values.
std::vector<std::string> piecesOf(const std::string& text, const std::string& pattern) {
  Regex re(pattern);
  SimpleParser parser(text);
  std::vector<std::string> pieces;
  std::string piece;
  while (!parser.isInputEmpty() && parser.getUntil(re, piece)) {
    pieces.push_back(piece);
    parser.consume(1);
  }
  return pieces;
}

TEST(SimpleParser, SplitsOnAPattern) {
  EXPECT_EQ((std::vector<std::string>{"a", "b|c"}), piecesOf("a:b|c", ":|$"));
  EXPECT_EQ((std::vector<std::string>{"10", "20", "", "40"}), piecesOf("10:20::40", ":|$"));
  EXPECT_EQ((std::vector<std::string>{"abc"}), piecesOf("abc", ":|$"));
}

TEST(SimpleParser, NoMatchLeavesTheInput) {
  Regex re(";");
  SimpleParser parser("abc");
  std::string piece = "unchanged";
  EXPECT_FALSE(parser.getUntil(re, piece));
  EXPECT_EQ("unchanged", piece);
  EXPECT_EQ("abc", parser.remaining());
  parser.consume(100);
  EXPECT_TRUE(parser.isInputEmpty());
}

TEST(StringSplit, KeepsEmptyPieces) {
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), string_split("a,,b", ','));
  EXPECT_EQ((std::vector<std::string>{""}), string_split("", ','));
  EXPECT_EQ((std::vector<std::string>{"", ""}), string_split(",", ','));
}

TEST(ParseInt32Saturating, ReadsLikeAtoiAndSaturates) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"42", 42},
      {"  -17xyz", -17},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, parseInt32Saturating(c.first)) << c.first;
}

}  // namespace
}  // namespace qel_util
