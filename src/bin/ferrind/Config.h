// The receiver's settings and its Python configuration module `_config`.
//
// initConfig() registers `_config` and runs the configuration file, whose
// calls of the module's functions are the settings; anything the file does
// not set keeps its default. The file runs on the main thread before the
// worker threads exist; the getters are read afterwards without a lock.
// Python code run later may still call `_config`, on the execution thread.
//
//   _config.addPortListener(description, interfaceAddress, port)
//   _config.addMulticastPortListener(description, group, port, interfaceAddress)
//                                         group: dotted IPv4; interfaceAddress:
//                                         "" or dotted IPv4; port: 0..65535
//   _config.setUDPDatagramTimeout(ms)     > 0, default 10
//   _config.setCullTime(seconds)          at least 10, default 15
//   _config.setRecvSize(bytes)            clamped to 41600..4194304, default 524288
//   _config.setTimeDriftThreshold(ms)     > 0, default 200
//   _config.setTmpDir(directory)          default ""
#ifndef FERRIND_CONFIG_H_
#define FERRIND_CONFIG_H_

#include <list>
#include <string>

namespace ferrind {

// One configured receive port.
struct PortListener {
  std::string description;  // unique among the listeners
  bool multicast = false;   // added by addMulticastPortListener
  std::string group;        // multicast group, dotted decimal; empty for unicast
  std::string interfaceAddress;  // may be empty: any interface
  int port = 0;
};

// Registers `_config` (REQUIRES: the interpreter runs and the caller holds
// the GIL), then runs `fileName`. Throws qel_util::InitException when the
// file cannot be run or raises.
void initConfig(const std::string& fileName);
// Nothing to undo; the cleanup paired with initConfig().
void uninitConfig();
// Registers `_config` without running a file. Returns false when
// registration failed. REQUIRES: the caller holds the GIL.
bool registerConfigModule();

// The settings.
const std::list<PortListener>& getPortListeners();
int getUDPDatagramTimeout();
int getCullTime();
int getRecvSize();
int getTimeDriftThreshold();
std::string getTmpDir();
bool isUniqueListenerDescription(const char* description);

// The same changes as the module's functions, for C++ callers. The two that
// can refuse a value return false and change nothing.
bool addPortListener(const PortListener& listener);  // false: description taken
bool setUDPDatagramTimeout(int milliseconds);        // false: <= 0
void setCullTime(int seconds);
void setRecvSize(int bytes);
bool setTimeDriftThreshold(int milliseconds);  // false: <= 0
void setTmpDir(const std::string& directory);

// Back to the defaults, listeners removed. For tests.
void resetConfig();

}  // namespace ferrind

#endif  // FERRIND_CONFIG_H_
