// A POSIX extended regular expression and a small left-to-right parser.
//
//   qel_util::Regex sep(":|$");
//   qel_util::SimpleParser p("a:b|c");
//   std::string piece;
//   p.getUntil(sep, piece);  // piece == "a"; the input now starts at ":"
//   p.consume(1);
#ifndef QEL_UTIL_SIMPLE_PARSER_H_
#define QEL_UTIL_SIMPLE_PARSER_H_

#include <regex.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel_util {

class Regex {
 public:
  explicit Regex(const std::string& pattern);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // False when the pattern did not compile; such a Regex matches nothing.
  bool valid() const { return valid_; }
  // Finds the first match in `text`; true with its offset and length.
  bool search(const std::string& text, size_t& begin, size_t& length) const;

 private:
  regex_t compiled_;
  bool valid_;
};

class SimpleParser {
 public:
  explicit SimpleParser(const std::string& text);

  // Sets `out` to the input up to, not including, the next match of `re`
  // and drops that part from the input; the match itself stays. Returns
  // false (and leaves the input) when there is no match.
  bool getUntil(Regex& re, std::string& out);
  // Drops up to `count` characters from the front of the input.
  void consume(unsigned count);
  bool isInputEmpty() const { return pos_ >= text_.size(); }
  std::string remaining() const { return text_.substr(pos_); }

 private:
  std::string text_;
  size_t pos_;
};

// The pieces of `text` between the separators `sep`: "a,,b" gives
// {"a", "", "b"}; "" gives {""}.
std::vector<std::string> string_split(const std::string& text, char sep);

// Reads `text` as atoi does: leading white space, an optional sign, then the
// decimal digits up to the first other character (the rest is ignored). No
// digits give 0; values beyond 32 bits saturate at INT32_MIN/INT32_MAX.
int32_t parseInt32Saturating(const std::string& text);

}  // namespace qel_util

#endif  // QEL_UTIL_SIMPLE_PARSER_H_
