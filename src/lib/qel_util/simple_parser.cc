#include "qel_util/simple_parser.h"

#include <cctype>

namespace qel_util {

Regex::Regex(const std::string& pattern)
    : valid_(regcomp(&compiled_, pattern.c_str(), REG_EXTENDED) == 0) {}

Regex::~Regex() {
  if (valid_) regfree(&compiled_);
}

bool Regex::search(const std::string& text, size_t& begin, size_t& length) const {
  if (!valid_) return false;
  regmatch_t match;
  // REG_STARTEND lets the text hold NUL bytes and need no terminator copy.
  match.rm_so = 0;
  match.rm_eo = static_cast<regoff_t>(text.size());
  if (regexec(&compiled_, text.c_str(), 1, &match, REG_STARTEND) != 0) return false;
  begin = static_cast<size_t>(match.rm_so);
  length = static_cast<size_t>(match.rm_eo - match.rm_so);
  return true;
}

SimpleParser::SimpleParser(const std::string& text) : text_(text), pos_(0) {}

bool SimpleParser::getUntil(Regex& re, std::string& out) {
  std::string rest = text_.substr(pos_);
  size_t begin = 0;
  size_t length = 0;
  if (!re.search(rest, begin, length)) return false;
  out = rest.substr(0, begin);
  pos_ += begin;
  return true;
}

void SimpleParser::consume(unsigned count) {
  pos_ = count >= text_.size() - pos_ ? text_.size() : pos_ + count;
}

std::vector<std::string> string_split(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

int32_t parseInt32Saturating(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulates in 64 bits and stops growing at the limit of the sign.
  const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) value = limit;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace qel_util
