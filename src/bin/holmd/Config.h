// The settings of holmd and its configuration module `_config`.
//
// The settings hold their defaults until initConfig runs the configuration
// file, whose calls of the `_config` functions change them. They are written
// only while that file runs (main thread, before any other thread reads
// them); afterwards the getters may be called from any thread.
#ifndef HOLMD_CONFIG_H_
#define HOLMD_CONFIG_H_

#include <string>

// Registers `_config` and runs the configuration file at `path`.
// REQUIRES: the Python interpreter runs and this thread holds the GIL.
// Throws qel_util::InitException when the file can't be run.
void initConfig(const std::string& path);
// The clean-up paired with initConfig; does nothing.
void uninitConfig();

// Registers the `_config` module only (initConfig does it too).
void registerConfigModule();

int getMaxTransactionSize();      // default 100
int getExpirCheckLimit();         // default 5
int getLogTruncateFrequency();    // default 600
int getExpirationFrequency();     // default 600
std::string getDataFileName();    // default "ds.dat"
std::string getLogFileName();     // default "ds.log"
std::string getStaticFileName();  // default "ds.stat"

// For tests and the program's own set-up: set a value as the module would.
void setDataFileNameForTest(const std::string& name);
void setLogFileNameForTest(const std::string& name);
void setStaticFileNameForTest(const std::string& name);
void setMaxTransactionSizeForTest(int size);
void setExpirCheckLimitForTest(int limit);
// Restores every default.
void resetConfigForTest();

#endif  // HOLMD_CONFIG_H_
