#include "TransactionCommand.h"

#include "DataMap.h"
#include "qel_util/file.h"

namespace holmd {

const char* const kStartCode = "1";
const char* const kCommitCode = "2";
const char* const kUnusedCode = "3";
const char* const kUpdateCode = "4";
const char* const kDeleteCode = "5";

namespace {

void appendField(std::string& record, const std::string& field) {
  record.append(field);
  record.push_back(kFieldSeparator);
}

}  // namespace

bool TransactionCommand::writeTo(qel_util::File& file) const {
  std::string record;
  appendRecord(record);
  return file.writeAll(record.data(), record.size());
}

void UpdateCommand::execute() { DataMap::instance()->set(key_, data_, expir_); }

void UpdateCommand::appendRecord(std::string& record) const {
  appendField(record, kUpdateCode);
  appendField(record, key_);
  appendField(record, data_);
  appendField(record, std::to_string(static_cast<long>(expir_)));
  record.push_back(kRecordEnd);
}

void DeleteCommand::execute() { DataMap::instance()->remove(key_); }

void DeleteCommand::appendRecord(std::string& record) const {
  appendField(record, kDeleteCode);
  appendField(record, key_);
  record.push_back(kRecordEnd);
}

void StartTransactionCommand::appendRecord(std::string& record) const {
  appendField(record, kStartCode);
  record.push_back(kRecordEnd);
}

void CommitTransactionCommand::appendRecord(std::string& record) const {
  appendField(record, kCommitCode);
  record.push_back(kRecordEnd);
}

}  // namespace holmd
