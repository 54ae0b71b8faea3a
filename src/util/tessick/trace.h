// Trace lines on standard output, printed only in verbose runs.
#ifndef TESSICK_TRACE_H_
#define TESSICK_TRACE_H_

#include <string>

namespace tessick {

// Writes `line` and a newline to standard output when `verbose` is set.
void traceLine(bool verbose, const std::string& line);

}  // namespace tessick

#endif  // TESSICK_TRACE_H_
