// Sends one request to the corbeld registered as "Corbeld" in the naming
// service.
//
//   corbeld_ctl [ORB options] add PATH...   queue files
//   corbeld_ctl [ORB options] loop FLAG     0: looping off, other: on
//   corbeld_ctl [ORB options] flush         empty the queue
//
// corbeld opens the files itself, in its own working folder, so a relative
// PATH is sent as an absolute one, taken from this tool's working folder.
// Exit status 0 on success, 1 when corbeld can't be reached (or a request
// fails), 2 for a bad command line.
#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ClientCore/Corbeld.hh"
#include "tools/common/tool_main.h"

namespace {

using qel_tools::kDone;
using qel_tools::kFailed;

const char kCorbeldName[] = "Corbeld";

const char kUsageText[] = "usage: corbeld_ctl [ORB options] add PATH... | loop FLAG | flush\n";

struct Request {
  std::string command;
  std::vector<std::string> paths;  // add
  // loop: a whole number that fits the request's 32-bit flag, so a large
  // value can't wrap to 0 and turn looping off.
  long flag = 0;
};

bool parse(const std::vector<std::string>& words, Request* request) {
  if (words.empty()) return false;
  request->command = words[0];
  if (request->command == "add") {
    request->paths.assign(words.begin() + 1, words.end());
    return !request->paths.empty();
  }
  if (request->command == "loop") {
    return words.size() == 2 &&
           qel_tools::parseNumber(words[1], INT32_MIN, INT32_MAX, &request->flag);
  }
  return request->command == "flush" && words.size() == 1;
}

// `path` as an absolute path: a relative one is joined to the working
// folder. False when that folder can't be named (it was removed, say).
bool makeAbsolute(std::string* path) {
  if (path->empty() || (*path)[0] == '/') return true;
  char* folder = ::getcwd(nullptr, 0);
  if (folder == nullptr) return false;
  *path = std::string(folder) + (folder[1] == '\0' ? "" : "/") + *path;
  std::free(folder);
  return true;
}

int send(const Request& request) {
  ClientCore::Corbeld_var corbeld =
      qel_tools::findObject<ClientCore::Corbeld>(kCorbeldName, "a Corbeld");
  if (CORBA::is_nil(corbeld)) return kFailed;
  try {
    if (request.command == "add") {
      for (const std::string& path : request.paths) corbeld->addFile(path.c_str());
    } else if (request.command == "loop") {
      corbeld->setLooping(static_cast<CORBA::Long>(request.flag));
    } else {
      corbeld->flush();
    }
  } catch (const CORBA::Exception& e) {
    qel_tools::reportCallFailure(kCorbeldName, e);
    return kFailed;
  }
  return kDone;
}

// Makes the request's paths absolute from this process's working folder
// (corbeld opens them in its own), then sends it.
int sendFrom(Request* request) {
  for (std::string& path : request->paths) {
    if (!makeAbsolute(&path)) {
      qel_tools::report("can't name the working folder for " + path + ": " + std::strerror(errno));
      return kFailed;
    }
  }
  return send(*request);
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  return qel_tools::runTool(
      "corbeld_ctl", kUsageText, argc, argv,
      [&](const std::vector<std::string>& words) { return parse(words, &request); },
      [&] { return sendFrom(&request); });
}
