#include "src/bin/ferrind/SegmentProcessor.h"

#include <iostream>

#include "qel_util/log.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/protocol/Datagram.h"

namespace ferrind {

CmdSegmentProcessor::CmdSegmentProcessor(int receiverId, uint32_t msgId)
    : receiverId_(receiverId), msgId_(msgId) {}

void CmdSegmentProcessor::addData(std::string_view data) { payload_.append(data.data(), data.size()); }

void CmdSegmentProcessor::complete() {
  ExecutionThread::instance()->runCmdSegment(receiverId_, msgId_, encoding, compression, payload_);
}

FileSegmentProcessor::FileSegmentProcessor(int receiverId, uint32_t msgId)
    : receiverId_(receiverId), msgId_(msgId) {}

FileSegmentProcessor::~FileSegmentProcessor() {
  if (started_ && !ended_) ExecutionThread::instance()->fileStopped(fileName_, receiverId_, msgId_);
}

void FileSegmentProcessor::addData(std::string_view data) {
  if (headerSeen_) {
    if (started_) ExecutionThread::instance()->fileData(fileName_, receiverId_, msgId_, data);
    return;
  }
  headerSeen_ = true;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  // The header and the whole name must be in the first chunk; a transfer
  // whose first chunk is too short is never started, and its later chunks
  // are ignored.
  if (data.size() < size_t(kFileHeaderSize)) {
    qel_util::Log::primary().error("file header of msg %d is too short; file ignored",
                                   int32_t(msgId_));
    return;
  }
  const uint32_t size = readBE32(p + 1);
  const size_t nameLength = readBE16(p + 5);
  if (data.size() < kFileHeaderSize + nameLength) {
    qel_util::Log::primary().error("file name of msg %d is cut short; file ignored",
                                   int32_t(msgId_));
    return;
  }
  fileName_.assign(data.data() + kFileHeaderSize, nameLength);
  qel_util::Log::primary().info("file transfer available: %s", fileName_.c_str());
  started_ = true;
  ExecutionThread* exec = ExecutionThread::instance();
  exec->fileStarted(fileName_, receiverId_, msgId_, size);
  exec->fileData(fileName_, receiverId_, msgId_, data.substr(kFileHeaderSize + nameLength));
}

void FileSegmentProcessor::complete() {
  if (!started_) return;
  ExecutionThread::instance()->fileEnded(fileName_, receiverId_, msgId_, compression,
                                         lostDatagrams);
  ended_ = true;
}

SegmentPrinter::SegmentPrinter() : out_(std::cout) {}

void SegmentPrinter::addData(std::string_view data) { payload_.append(data.data(), data.size()); }

void SegmentPrinter::complete() {
  out_ << "segemnt:\n";
  out_.write(payload_.data(), std::streamsize(payload_.size()));
  out_ << "\nend segemnt!!!\n\n";
  out_.flush();
}

}  // namespace ferrind
