// The installed tree and the Debian package, as an operator meets them.
//
// InstallTest installs the build into a fresh temporary prefix, moves the
// prefix elsewhere (an installed tree must not depend on where it was put),
// and runs from it alone, each program with an empty environment but for
// PATH and its own settings: holmd and ferrind from the installed example
// configurations against a private naming service, one command message from
// the installed qel_send that stores keys, read back with the installed
// holm_client; the installed tessick on a small image.
//
// The installed example units are read for how they run the daemons (their
// umask and environment), checked for what systemd does with them (order,
// start limits, confinement) and, where systemd-analyze is installed,
// verified by it.
//
// PackageTest makes the Debian package with CPack and checks its control
// data and contents with dpkg-deb, then runs a program from the unpacked
// package. MaintainerScriptTest runs the package's maintainer scripts in a
// mount namespace of their own, where a stand-in systemctl answers.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "src/util/tessick/test_util/tiff_maker.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/files.h"
#include "test/support/ports.h"
#include "test/support/run_program.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::readFile;
using qel_test::writeFile;

const std::string kBuild = QEL_BUILD_DIR;
const std::string kSource = QEL_SOURCE_DIR;
const int kWaitMs = 30000;

// The same path with symbolic links resolved ("" when it does not exist).
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

bool contains(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

// argv run with an empty environment but for PATH (system programs only)
// and `env`: nothing points at the build tree or the checkout.
std::vector<std::string> clean(const std::vector<std::string>& env,
                               const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
  command.insert(command.end(), env.begin(), env.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// Runs argv to its end with its standard output and error in *output.
// Returns its exit status, or -1 when it did not end by itself in time.
int run(const std::vector<std::string>& argv, const std::string& outputPath,
        std::string* output = nullptr) {
  writeFile(outputPath, "");
  qel_test::ChildProcess child;
  if (!child.start(argv, outputPath)) return -1;
  int status = 0;
  // Generous: cpack, the install and dpkg-deb take minutes on a busy machine.
  if (!child.wait(600000, &status)) return -1;
  if (output != nullptr) *output = readFile(outputPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `text` without the blanks at either end.
std::string trim(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The words of `text`, split at blanks.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// The settings of a systemd unit file: "Section/Key" to its values, each
// continued line joined to its start.
using UnitSettings = std::map<std::string, std::vector<std::string>>;

UnitSettings readUnit(const std::string& path) {
  UnitSettings settings;
  std::istringstream in(readFile(path));
  std::string section;
  std::string logical;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    const std::string text = trim(logical + line);
    logical.clear();
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text[0] == '[') {
      section = text.substr(1, text.find(']') - 1);
      continue;
    }
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    settings[section + "/" + trim(text.substr(0, equals))].push_back(trim(text.substr(equals + 1)));
  }
  return settings;
}

// All values of `key`, joined by blanks ("" when the unit does not set it).
std::string valueOf(const UnitSettings& unit, const std::string& key) {
  const auto found = unit.find(key);
  if (found == unit.end()) return "";
  std::string joined;
  for (const std::string& value : found->second) joined += (joined.empty() ? "" : " ") + value;
  return joined;
}

// The unit's QEL_ environment settings, each "NAME=VALUE".
std::vector<std::string> unitEnvironment(const UnitSettings& unit) {
  std::vector<std::string> env;
  for (const std::string& word : words(valueOf(unit, "Service/Environment"))) {
    if (word.compare(0, 4, "QEL_") == 0) env.push_back(word);
  }
  return env;
}

// argv run under the unit's umask (systemd's 0022 when it sets none).
std::vector<std::string> underUnitUmask(const UnitSettings& unit,
                                        const std::vector<std::string>& argv) {
  const std::string umask = valueOf(unit, "Service/UMask");
  std::vector<std::string> command = {"/bin/sh", "-c", "umask \"$0\" && exec \"$@\"",
                                      umask.empty() ? "0022" : umask};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// The pid a detached daemon logged its "running" line with, or 0.
pid_t runningPid(const std::string& log) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex("\\[([0-9]+)\\] info: running"))) return 0;
  return static_cast<pid_t>(std::stol(match[1]));
}

// Ends a detached daemon as systemd would (SIGTERM), SIGKILL when it does
// not end in time. True when it ended by itself.
bool endDaemon(pid_t pid) {
  if (pid <= 0) return true;
  kill(pid, SIGTERM);
  if (qel_test::waitFor([&] { return qel_test::processEnded(pid); }, kWaitMs)) return true;
  kill(pid, SIGKILL);
  return false;
}

// The permission bits of `path`, or -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

const std::vector<std::string> kDaemons = {"ferrind", "holmd", "corbeld"};

// The ELF files of an installed tree.
const std::vector<std::string> kPrograms = {
    "sbin/ferrind",    "sbin/holmd",      "sbin/corbeld",    "bin/tessick",
    "bin/holm_client", "bin/qel_send",    "bin/qel_monitor", "bin/qel_events",
    "bin/corbeld_ctl"};
const std::vector<std::string> kLibraries = {"libqel_client.so", "libqel_corba.so",
                                             "libqel_util.so"};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qel_test::makeTempDir("install_test");
    ASSERT_FALSE(dir_.empty());
    const std::string staging = dir_ + "/staging";
    std::string output;
    ASSERT_EQ(0, run({"/usr/bin/env", "-u", "DESTDIR", CMAKE_COMMAND, "--install", kBuild,
                      "--prefix", staging},
                     dir_ + "/install.out", &output))
        << output;
    prefix_ = dir_ + "/prefix";
    ASSERT_EQ(0, rename(staging.c_str(), prefix_.c_str()));
    ASSERT_EQ(0, mkdir((dir_ + "/holmd").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/tmp").c_str(), 0755));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- holmd log\n" << readFile(dir_ + "/holmd.log") << readFile(dir_ + "/holmd.out")
                << "--- ferrind log\n" << readFile(dir_ + "/ferrind.log")
                << readFile(dir_ + "/ferrind.out");
    }
    endDaemon(ferrindPid_);
    endDaemon(holmdPid_);
    ferrind_.stop();
    holmd_.stop();
    services_.stop();
    if (!HasFailure()) qel_test::removeTree(dir_);
  }

  std::string installed(const std::string& path) const { return prefix_ + "/" + path; }

  std::string unitPath(const std::string& daemon) const {
    return installed("share/doc/qel/examples/systemd/" + daemon + ".service");
  }

  // Starts a daemon as its example unit does (detached, under the unit's
  // umask and environment) and waits for the starting command to end, as
  // systemd does before it starts the units ordered after it. Returns the
  // daemon's pid (kept for TearDown), 0 on failure.
  pid_t startAsUnit(const std::string& daemon, std::vector<std::string> env,
                    const std::vector<std::string>& argv, const std::string& workingDir = "") {
    const UnitSettings unit = readUnit(unitPath(daemon));
    const std::vector<std::string> unitEnv = unitEnvironment(unit);
    env.insert(env.end(), unitEnv.begin(), unitEnv.end());
    env.push_back("QEL_LOG_FILE=" + dir_ + "/" + daemon + ".log");
    qel_test::ChildProcess& starter = daemon == "holmd" ? holmd_ : ferrind_;
    pid_t& pid = daemon == "holmd" ? holmdPid_ : ferrindPid_;
    if (!starter.start(clean(env, underUnitUmask(unit, argv)), dir_ + "/" + daemon + ".out", {},
                       workingDir)) {
      return 0;
    }
    int status = 0;
    if (!starter.wait(kWaitMs, &status)) {
      ADD_FAILURE() << daemon << "'s starting command did not end";
      return 0;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon << ": " << status;
    pid = runningPid(readFile(dir_ + "/" + daemon + ".log"));
    return pid;
  }

  std::vector<std::string> withOrb(std::vector<std::string> argv,
                                   const std::vector<std::string>& rest) const {
    return services_.withOrb(std::move(argv), rest);
  }

  std::string dir_;
  std::string prefix_;
  qel_test::CorbaServices services_;
  qel_test::ChildProcess holmd_;
  qel_test::ChildProcess ferrind_;
  // The detached daemons.
  pid_t holmdPid_ = 0;
  pid_t ferrindPid_ = 0;
};

TEST_F(InstallTest, ProgramsFindTheirLibrariesRelativeToThemselves) {
  std::vector<std::string> files;
  for (const std::string& program : kPrograms) files.push_back(installed(program));
  for (const std::string& library : kLibraries) {
    files.push_back(installed(std::string(QEL_INSTALL_LIBDIR) + "/" + library));
  }
  for (const std::string& file : files) {
    std::string dynamic;
    ASSERT_EQ(0, qel_test::runProgram({"/usr/bin/readelf", "-d", file}, &dynamic)) << file;
    EXPECT_TRUE(contains(dynamic, "[$ORIGIN")) << file << "\n" << dynamic;
    EXPECT_FALSE(contains(dynamic, kBuild)) << file << "\n" << dynamic;
    EXPECT_FALSE(contains(dynamic, kSource)) << file << "\n" << dynamic;
  }
  for (const char* module : {"__init__.py", "DataStoreInterface.py", "MiscCorbaInterface.py",
                                    "embedded/__init__.py", "embedded/ferrind.py",
                                    "embedded/DataStoreInterfaceImpl.py",
                                    "embedded/MiscCorbaInterfaceImpl.py"}) {
    EXPECT_EQ(readFile(kSource + "/python/qel/" + module),
              readFile(installed(std::string(QEL_INSTALL_PYTHONDIR) + "/qel/") + module))
        << module;
  }
}

// The receiver road from the installed tree, each daemon started as its
// example unit starts it: the message stores two keys, the second naming the
// folder its qel package was imported from. holmd's files are not
// world-readable under its unit's umask.
TEST_F(InstallTest, DaemonsRunTheRoadFromTheInstalledTree) {
  ASSERT_TRUE(services_.start()) << services_.error();
  const std::string examples = installed("share/doc/qel/examples");
  writeFile(dir_ + "/holmd/holmd.conf.py", readFile(examples + "/holmd.conf.py"));
  const pid_t holmd =
      startAsUnit("holmd", {}, withOrb({installed("sbin/holmd")}, {"holmd.conf.py"}),
                  dir_ + "/holmd");
  ASSERT_NE(0, holmd);

  // Ready as soon as holmd's start ended: ferrind opens its session with
  // "DataStore" at start-up.
  const int port = qel_test::freeLoopbackUdpPort();
  ASSERT_NE(0, startAsUnit("ferrind",
                           {"FERRIND_ADDRESS=127.0.0.1", "FERRIND_PORT=" + std::to_string(port),
                            "FERRIND_TMPDIR=" + dir_ + "/tmp"},
                           withOrb({installed("sbin/ferrind")}, {examples + "/ferrind.conf"})));

  std::string output;
  ASSERT_EQ(0, run(clean({}, {installed("bin/qel_send"), "--cmd",
                              "import os\n"
                              "import _datastore\n"
                              "import qel\n"
                              "_datastore.set([('installed.greeting', 'hello', 0),\n"
                              "                ('installed.qel', os.path.dirname(qel.__file__), 0)])\n"
                              "_datastore.commit()\n",
                              std::to_string(port)}),
                   dir_ + "/qel_send.out", &output))
      << output;

  const std::vector<std::string> get =
      clean({}, withOrb({installed("bin/holm_client")},
                        {"get", "installed.greeting", "get", "installed.qel"}));
  ASSERT_TRUE(qel_test::waitFor(
      [&] { return run(get, dir_ + "/holm_client.out", &output) == 0; }, kWaitMs))
      << output;
  EXPECT_EQ("hello\n" + realPath(installed(std::string(QEL_INSTALL_PYTHONDIR) + "/qel")) + "\n", output);
  EXPECT_FALSE(contains(readFile(dir_ + "/ferrind.log"), "error")) << readFile(dir_ + "/ferrind.log");

  const int logMode = modeOf(dir_ + "/holmd/ds.log");
  ASSERT_NE(-1, logMode);
  EXPECT_EQ(0, logMode & 07) << std::oct << logMode;
  // On SIGTERM holmd folds its log into the data file.
  EXPECT_TRUE(endDaemon(holmd));
  holmdPid_ = 0;
  const int dataMode = modeOf(dir_ + "/holmd/ds.dat");
  ASSERT_NE(-1, dataMode);
  EXPECT_EQ(0, dataMode & 07) << std::oct << dataMode;
}

TEST_F(InstallTest, TessickRunsFromTheInstalledTree) {
  tessick_test::TiffSpec spec;
  spec.width = 8;
  spec.height = 6;
  const std::vector<uint8_t> samples = tessick_test::patternSamples(8, 6, 3);
  ASSERT_TRUE(tessick_test::writeTiff(dir_ + "/in.tif", spec, samples));

  std::string output;
  ASSERT_EQ(0, run(clean({"QEL_LOG_FILE=-"}, {installed("bin/tessick"), "-i", dir_ + "/in.tif",
                                              "-o", dir_ + "/out.tif", "-l", "2,1", "-w", "4",
                                              "-h", "3"}),
                   dir_ + "/tessick.out", &output))
      << output;
  tessick_test::TiffContents out;
  ASSERT_TRUE(tessick_test::readTiff(dir_ + "/out.tif", out)) << output;
  EXPECT_EQ(4u, out.width);
  EXPECT_EQ(3u, out.height);
  EXPECT_EQ(3u, out.channels);
}

// The installed programs import the qel packages installed with them before
// another qel in the interpreter's site folders (here the user site folder);
// a qel on PYTHONPATH still comes first.
TEST_F(InstallTest, InstalledQelPackagesComeAfterPythonPathBeforeSiteFolders) {
  tessick_test::TiffSpec spec;
  spec.width = 4;
  spec.height = 4;
  ASSERT_TRUE(
      tessick_test::writeTiff(dir_ + "/in.tif", spec, tessick_test::patternSamples(4, 4, 3)));
  const std::string site = dir_ + "/userbase/lib/python3.11/site-packages";
  const std::string develop = dir_ + "/develop";
  for (const std::string& folder : {site, develop}) {
    ASSERT_EQ(0, qel_test::runProgram({"/usr/bin/mkdir", "-p", folder + "/qel"}));
    writeFile(folder + "/qel/__init__.py", "");
  }
  // The configuration file tells which qel it imported.
  writeFile(dir_ + "/which_qel.py",
            "import os, qel\n"
            "with open(" "'" + dir_ + "/which_qel.out', 'w') as out:\n"
            "    out.write(os.path.dirname(os.path.realpath(qel.__file__)))\n");
  const struct {
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      {{"PYTHONUSERBASE=" + dir_ + "/userbase"},
       realPath(installed(std::string(QEL_INSTALL_PYTHONDIR) + "/qel"))},
      {{"PYTHONUSERBASE=" + dir_ + "/userbase", "PYTHONPATH=" + develop},
       realPath(develop + "/qel")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("QEL_LOG_FILE=-");
    std::string output;
    writeFile(dir_ + "/which_qel.out", "");
    EXPECT_EQ(0, run(clean(env, {installed("bin/tessick"), "-i", dir_ + "/in.tif", "-o",
                                 dir_ + "/out.tif", "-c", dir_ + "/which_qel.py"}),
                     dir_ + "/tessick.out", &output))
        << output;
    EXPECT_EQ(c.expected, readFile(dir_ + "/which_qel.out")) << c.env.back();
  }
}

// The installed README's links to the program pages reach them.
TEST_F(InstallTest, InstalledReadmeLinksReachThePages) {
  const std::string docs = installed("share/doc/qel");
  const std::string readme = readFile(docs + "/README.md");
  ASSERT_FALSE(readme.empty());
  const std::regex link("\\]\\(([^):#]+)(#[^)]*)?\\)");
  int links = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), link);
       it != std::sregex_iterator(); ++it) {
    ++links;
    EXPECT_NE(-1, modeOf(docs + "/" + (*it)[1].str())) << (*it)[1].str();
  }
  EXPECT_LT(0, links);
}

// What systemd does with the example units: a daemon is ready when its
// start command ends (it detaches once running), ferrind waits for holmd and
// the network, a daemon that can't start is not restarted for ever, files
// are not world-readable, holmd and corbeld run unprivileged and confined.
TEST_F(InstallTest, ExampleUnitsOrderLimitAndConfineTheDaemons) {
  const struct {
    const char* daemon;  // "" for every daemon
    const char* key;
    const char* words;  // each must be among the setting's words
  } expected[] = {
      {"", "Service/Type", "forking"},
      {"", "Unit/StartLimitIntervalSec", "120"},
      {"", "Unit/StartLimitBurst", "5"},
      {"", "Service/UMask", "0027"},
      {"", "Service/Environment", "QEL_LOG_LEVEL=info"},
      {"", "Service/NoNewPrivileges", "yes"},
      {"", "Service/ProtectKernelModules", "yes"},
      {"ferrind", "Unit/After", "network-online.target holmd.service"},
      {"ferrind", "Unit/Wants", "network-online.target holmd.service"},
      {"ferrind", "Service/StateDirectoryMode", "0750"},
      {"ferrind", "Service/CapabilityBoundingSet", "CAP_SYS_TIME"},
      {"holmd", "Service/StateDirectoryMode", "0750"},
      {"holmd", "Service/DynamicUser", "yes"},
      {"holmd", "Service/ProtectSystem", "strict"},
      {"holmd", "Service/ProtectHome", "yes"},
      {"holmd", "Service/PrivateTmp", "yes"},
      {"corbeld", "Service/DynamicUser", "yes"},
      {"corbeld", "Service/ProtectSystem", "strict"},
      {"corbeld", "Service/SupplementaryGroups", "video"},
      {"corbeld", "Service/DeviceAllow", "/dev/playback rw"},
  };
  for (const std::string& daemon : kDaemons) {
    const UnitSettings unit = readUnit(unitPath(daemon));
    ASSERT_FALSE(unit.empty()) << daemon;
    for (const auto& e : expected) {
      if (e.daemon[0] != '\0' && daemon != e.daemon) continue;
      const std::vector<std::string> have = words(valueOf(unit, e.key));
      for (const std::string& word : words(e.words)) {
        EXPECT_NE(have.end(), std::find(have.begin(), have.end(), word))
            << daemon << " " << e.key << " lacks " << word << ": " << valueOf(unit, e.key);
      }
    }
    // Detached, not in the foreground; ferrind keeps root for the clock.
    EXPECT_FALSE(contains(valueOf(unit, "Service/Environment"), "QEL_FOREGROUND")) << daemon;
    if (daemon == "ferrind") {
      EXPECT_EQ("", valueOf(unit, "Service/DynamicUser") + valueOf(unit, "Service/User"));
    }
  }
}

// systemd's own reading of the example units: they verify clean, and its
// exposure rating of each stays within a bound (holmd and corbeld confined
// as unprivileged services, ferrind as a root one that sets the clock).
TEST_F(InstallTest, ExampleUnitsPassSystemdAnalyze) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << analyze << " is not installed";
  // The units name the package's programs in /usr: point them at this tree.
  ASSERT_EQ(0, mkdir((dir_ + "/units").c_str(), 0755));
  std::vector<std::string> verify = {analyze, "verify", "--man=no"};
  for (const std::string& daemon : kDaemons) {
    std::string text = readFile(unitPath(daemon));
    for (size_t at = 0; (at = text.find("/usr/sbin/", at)) != std::string::npos;) {
      text.replace(at, 10, prefix_ + "/sbin/");
      at += prefix_.size() + 6;
    }
    writeFile(dir_ + "/units/" + daemon + ".service", text);
    verify.push_back(dir_ + "/units/" + daemon + ".service");
  }
  std::string output;
  EXPECT_EQ(0, run(verify, dir_ + "/verify.out", &output)) << output;
  for (const std::string& daemon : kDaemons) {
    EXPECT_FALSE(contains(output, daemon + ".service")) << output;
  }
  // Exposure from 0 (confined) to 100 (everything allowed).
  const std::pair<std::string, int> bounds[] = {{"holmd", 20}, {"corbeld", 30}, {"ferrind", 60}};
  for (const auto& [daemon, bound] : bounds) {
    EXPECT_EQ(0, run({analyze, "security", "--offline=yes", "--threshold=" + std::to_string(bound),
                      dir_ + "/units/" + daemon + ".service"},
                     dir_ + "/security.out", &output))
        << (contains(output, "Overall") ? output.substr(output.rfind("Overall")) : output);
  }
}

// The package: its control data, its files, and a program run from it.
TEST(PackageTest, DebianPackageHoldsTheInstalledTreeAndNamesItsRunTimePackages) {
  const std::string dir = qel_test::makeTempDir("package_test");
  ASSERT_FALSE(dir.empty());
  std::string output;
  ASSERT_EQ(0, run({"/usr/bin/env", "-u", "DESTDIR", CPACK_COMMAND, "-G", "DEB", "--config",
                    kBuild + "/CPackConfig.cmake", "-B", dir},
                   dir + "/cpack.out", &output))
      << output;
  std::string deb;
  for (const std::string& name : qel_test::listDir(dir)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) deb = dir + "/" + name;
  }
  ASSERT_FALSE(deb.empty()) << output;

  // Control fields: name, version with its Debian revision, maintainer.
  auto field = [&](const std::string& name) {
    std::string value;
    EXPECT_EQ(0, qel_test::runProgram({"/usr/bin/dpkg-deb", "-f", deb, name}, &value)) << name;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  };
  EXPECT_EQ("qel", field("Package"));
  EXPECT_EQ(QEL_PACKAGE_VERSION, field("Version"));
  EXPECT_TRUE(contains(QEL_PACKAGE_VERSION, "-")) << QEL_PACKAGE_VERSION;
  EXPECT_EQ(QEL_PACKAGE_MAINTAINER, field("Maintainer"));
  EXPECT_FALSE(contains(QEL_PACKAGE_MAINTAINER, "localhost")) << QEL_PACKAGE_MAINTAINER;
  // The package names of a relation field, without versions.
  auto packagesOf = [&](const std::string& name) {
    std::vector<std::string> packages;
    const std::string list = field(name);
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      const std::vector<std::string> entry = words(list.substr(start, end - start));
      if (!entry.empty()) packages.push_back(entry[0]);
      start = end + 1;
    }
    return packages;
  };
  const std::vector<std::string> depends = packagesOf("Depends");
  const std::vector<std::string> recommends = packagesOf("Recommends");
  auto among = [](const std::vector<std::string>& list, const std::string& package) {
    return std::find(list.begin(), list.end(), package) != list.end();
  };
  for (const char* package : {"libomniorb4-2", "libomnithread4", "libcos4-2", "libpython3.11",
                              "libtiff6", "zlib1g", "libbz2-1.0"}) {
    EXPECT_TRUE(among(depends, package)) << package << " missing: " << field("Depends");
  }
  // The services may run on another machine: recommended only.
  for (const char* package : {"omniorb-nameserver", "omnievents"}) {
    EXPECT_TRUE(among(recommends, package)) << package << " missing: " << field("Recommends");
    EXPECT_FALSE(among(depends, package)) << package << " in " << field("Depends");
  }
  // Build-only packages stay out.
  for (const std::string& package : depends) {
    EXPECT_FALSE(contains(package, "-dev") || package == "omniidl" || package == "cmake")
        << package << " in " << field("Depends");
  }

  // The maintainer scripts are the project's (none runs ldconfig for the
  // private libraries).
  const std::string control = dir + "/control";
  ASSERT_EQ(0, qel_test::runProgram({"/usr/bin/dpkg-deb", "-e", deb, control}));
  for (const char* script : {"prerm", "postinst", "postrm"}) {
    const std::string text = readFile(control + "/" + script);
    EXPECT_EQ(readFile(kBuild + "/packaging/debian/" + script), text) << script;
    EXPECT_FALSE(contains(text, "ldconfig")) << script;
  }

  std::string contents;
  ASSERT_EQ(0, qel_test::runProgram({"/usr/bin/dpkg-deb", "-c", deb}, &contents));
  std::vector<std::string> expected;
  for (const std::string& program : kPrograms) expected.push_back("./usr/" + program + "\n");
  for (const std::string& library : kLibraries) {
    expected.push_back("./usr/" + std::string(QEL_INSTALL_LIBDIR) + "/" + library + "\n");
  }
  for (const char* file :
       {QEL_INSTALL_PYTHONDIR "/qel/embedded/ferrind.py", "share/idl/qel/DataStore.idl",
        "share/doc/qel/README.md", "share/doc/qel/docs/ferrind.md",
        "share/doc/qel/copyright", "share/doc/qel/changelog.Debian.gz",
        "share/doc/qel/examples/ferrind.conf",
        "share/doc/qel/examples/holmd.conf.py", "share/doc/qel/examples/corbeld.conf",
        "share/doc/qel/examples/systemd/ferrind.service",
        "share/doc/qel/examples/systemd/holmd.service",
        "share/doc/qel/examples/systemd/corbeld.service"}) {
    expected.push_back(std::string("./usr/") + file + "\n");
  }
  for (const std::string& path : expected) EXPECT_TRUE(contains(contents, path)) << path;
  // Test and demo stand-ins, static libraries and caches are not delivered,
  // and nothing lands outside /usr (units are examples, not enabled).
  for (const char* fragment :
       {"shim", "_test", ".a\n", "__pycache__", ".pyc", "./etc/", "./lib/systemd", "bench"}) {
    EXPECT_FALSE(contains(contents, fragment)) << fragment << " in\n" << contents;
  }

  // Unpacked anywhere, its programs start: the libraries are found beside
  // them, and the units name the package's own paths.
  const std::string root = dir + "/root";
  ASSERT_EQ(0, qel_test::runProgram({"/usr/bin/dpkg-deb", "-x", deb, root}));
  EXPECT_EQ(2, run(clean({}, {root + "/usr/bin/holm_client"}), dir + "/holm_client.out", &output));
  EXPECT_TRUE(contains(output, "usage: holm_client")) << output;
  const std::string unit = readFile(root + "/usr/share/doc/qel/examples/systemd/holmd.service");
  EXPECT_TRUE(contains(unit, "ExecStart=/usr/sbin/holmd ")) << unit;
  EXPECT_TRUE(contains(unit, "WorkingDirectory=/var/lib/qel/holmd")) << unit;
  EXPECT_TRUE(contains(unit, "Type=forking")) << unit;
  EXPECT_TRUE(contains(unit, "Restart=on-failure")) << unit;
  std::string changelog;
  ASSERT_EQ(0, qel_test::runProgram(
                   {"/usr/bin/zcat", root + "/usr/share/doc/qel/changelog.Debian.gz"}, &changelog));
  EXPECT_EQ(0u, changelog.find("qel (" QEL_PACKAGE_VERSION ") ")) << changelog;
  EXPECT_TRUE(contains(changelog, "\n -- " QEL_PACKAGE_MAINTAINER "  ")) << changelog;
  EXPECT_TRUE(contains(readFile(root + "/usr/share/doc/qel/copyright"), "Copyright"));
  if (!::testing::Test::HasFailure()) qel_test::removeTree(dir);
}

// The maintainer scripts, each run in a mount namespace of its own whose
// /run is empty but for /run/systemd/system when systemd is to seem running,
// with stand-ins for systemctl (answering is-active from ACTIVE_UNITS) and
// deb-systemd-invoke that log what they are asked to do.
TEST(MaintainerScriptTest, StopUnitsBeforeRemovalAndRestartThemAfterUpgrade) {
  if (qel_test::runProgram({"/usr/bin/unshare", "-m", "/bin/true"}) != 0) {
    GTEST_SKIP() << "no mount namespace for the stand-in systemd";
  }
  const std::string dir = qel_test::makeTempDir("maintainer_scripts");
  ASSERT_FALSE(dir.empty());
  const std::string bin = dir + "/bin";
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  writeFile(bin + "/systemctl",
            "#!/bin/sh\n"
            "if [ \"$1\" = is-active ]; then\n"
            "  for unit in $ACTIVE_UNITS; do [ \"$unit\" = \"$3\" ] && exit 0; done\n"
            "  exit 3\n"
            "fi\n"
            "echo \"systemctl $*\" >> \"$CALLS\"\n");
  writeFile(bin + "/deb-systemd-invoke",
            "#!/bin/sh\necho \"deb-systemd-invoke $*\" >> \"$CALLS\"\n");
  ASSERT_EQ(0, chmod((bin + "/systemctl").c_str(), 0755));
  ASSERT_EQ(0, chmod((bin + "/deb-systemd-invoke").c_str(), 0755));

  const struct {
    std::vector<std::string> command;  // script and arguments, as dpkg calls it
    bool systemd;
    std::string active;
    std::string calls;
  } cases[] = {
      {{"prerm", "remove"}, true, "holmd.service ferrind.service",
       "deb-systemd-invoke stop ferrind.service holmd.service\n"},
      {{"prerm", "remove"}, true, "", ""},
      {{"prerm", "remove"}, false, "holmd.service", ""},
      {{"prerm", "upgrade", "1.0.0-1"}, true, "holmd.service", ""},
      {{"postinst", "configure", "1.0.0-1"}, true, "holmd.service corbeld.service",
       "deb-systemd-invoke try-restart holmd.service corbeld.service\n"},
      {{"postinst", "configure"}, true, "holmd.service", ""},
      {{"postinst", "configure", "1.0.0-1"}, false, "holmd.service", ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& word : c.command) label += word + " ";
    label += c.systemd ? "(systemd: " + c.active + ")" : "(no systemd)";
    writeFile(dir + "/calls", "");
    std::vector<std::string> argv = {
        "/usr/bin/env", "-i", "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
        "ACTIVE_UNITS=" + c.active, "CALLS=" + dir + "/calls",
        std::string("SYSTEMD=") + (c.systemd ? "1" : "0"), "/usr/bin/unshare", "-m",
        "--propagation", "private", "/bin/sh", "-c",
        "mount -t tmpfs tmpfs /run && { [ \"$SYSTEMD\" = 0 ] || mkdir -p /run/systemd/system; } && "
        "exec /bin/sh \"$@\"",
        "sh", kBuild + "/packaging/debian/" + c.command[0]};
    argv.insert(argv.end(), c.command.begin() + 1, c.command.end());
    std::string output;
    EXPECT_EQ(0, run(argv, dir + "/script.out", &output)) << label << "\n" << output;
    EXPECT_EQ(c.calls, readFile(dir + "/calls")) << label;
  }
  if (!::testing::Test::HasFailure()) qel_test::removeTree(dir);
}

}  // namespace
