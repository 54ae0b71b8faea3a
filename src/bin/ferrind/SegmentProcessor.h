// Consumers of one segment of a received message.
//
// The input thread makes one processor per segment when a message starts,
// sets `encoding` and `compression` from the segment's header before the
// first data, calls addData() once per datagram in seq order (the payload
// after any headers; may be empty), skipping the datagrams lost from an
// FEC-encoded segment, and complete() once after the last one (also when
// that one was lost).
// It holds each processor only through an AutoRefCount in the message's
// segment list. Processors turn segments into queued work for the execution
// thread; they run on the input thread only and take no lock.
#ifndef FERRIND_SEGMENT_PROCESSOR_H_
#define FERRIND_SEGMENT_PROCESSOR_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "qel_util/ref_count.h"

namespace ferrind {

class SegmentProcessor : public qel_util::RefCountBase {
 public:
  SegmentProcessor() = default;
  ~SegmentProcessor() override {}

  // `data` is valid during the call only.
  virtual void addData(std::string_view data) = 0;
  virtual void complete() = 0;

  uint8_t encoding = 0;
  uint8_t compression = 0;
  // Datagrams of the segment that the input thread skipped as lost (an
  // FEC-encoded segment only); counted before complete().
  uint32_t lostDatagrams = 0;
};

// Collects a command segment and hands it whole to the execution thread on
// complete().
class CmdSegmentProcessor : public SegmentProcessor {
 public:
  CmdSegmentProcessor(int receiverId, uint32_t msgId);
  ~CmdSegmentProcessor() override {}

  void addData(std::string_view data) override;
  void complete() override;

 private:
  const int receiverId_;
  const uint32_t msgId_;
  std::string payload_;
};

// The file data segment of a file message. Its first chunk starts with the
// file transfer header (size, name length, name); everything after is file
// contents, passed on chunk by chunk. A processor destroyed after the start
// and before complete() reports the transfer as stopped.
class FileSegmentProcessor : public SegmentProcessor {
 public:
  FileSegmentProcessor(int receiverId, uint32_t msgId);
  ~FileSegmentProcessor() override;

  void addData(std::string_view data) override;
  void complete() override;

 private:
  const int receiverId_;
  const uint32_t msgId_;
  bool headerSeen_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::string fileName_;
};

// A diagnostic processor: collects a segment and prints it on complete(),
// as the line "segemnt:", the payload bytes (NULs included) and a line end,
// the line "end segemnt!!!" and an empty line. Nothing in the receiver
// creates one; it is there to put in place of another processor while
// looking at what a sender transmits.
class SegmentPrinter : public SegmentProcessor {
 public:
  // Prints to standard output.
  SegmentPrinter();
  // Prints to `out`, which must outlive the processor.
  explicit SegmentPrinter(std::ostream& out) : out_(out) {}
  ~SegmentPrinter() override {}

  void addData(std::string_view data) override;
  void complete() override;

 private:
  std::ostream& out_;
  std::string payload_;
};

}  // namespace ferrind

#endif  // FERRIND_SEGMENT_PROCESSOR_H_
