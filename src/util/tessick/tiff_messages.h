// libtiff's error and warning messages, kept for the log line of the step
// that failed.
//
// libtiff prints its messages on standard error, which this tool never
// writes to (and which syslog never sees). installTiffMessageHandlers()
// collects them here instead, process-wide. Code that calls libtiff clears
// what earlier calls left, and when a call fails it logs its error line
// with withTiffMessages(), which appends what libtiff said about it.
// Not thread-safe (the tool is single-threaded).
#ifndef TESSICK_TIFF_MESSAGES_H_
#define TESSICK_TIFF_MESSAGES_H_

#include <string>

namespace tessick {

// Makes libtiff's error and warning handlers collect their messages.
void installTiffMessageHandlers();

// Drops the messages collected so far.
void clearTiffMessages();

// `text` followed by ": " and the messages collected since the last clear,
// each as libtiff prints it ("module: message"), joined by "; ", then a
// final "."; `text` and "." alone when there are none. The collected
// messages are dropped. Only the first few kilobytes are kept.
std::string withTiffMessages(const std::string& text);

}  // namespace tessick

#endif  // TESSICK_TIFF_MESSAGES_H_
