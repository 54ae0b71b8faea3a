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
// PackageTest makes the Debian package with CPack and checks its control
// data and contents with dpkg-deb, then runs a program from the unpacked
// package.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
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
  if (!child.wait(120000, &status)) return -1;
  if (output != nullptr) *output = readFile(outputPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    ferrind_.stop();
    holmd_.stop();
    services_.stop();
    if (!HasFailure()) qel_test::removeTree(dir_);
  }

  std::string installed(const std::string& path) const { return prefix_ + "/" + path; }

  std::vector<std::string> withOrb(std::vector<std::string> argv,
                                   const std::vector<std::string>& rest) const {
    return services_.withOrb(std::move(argv), rest);
  }

  std::string dir_;
  std::string prefix_;
  qel_test::CorbaServices services_;
  qel_test::ChildProcess holmd_;
  qel_test::ChildProcess ferrind_;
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

// The receiver road from the installed tree: the message stores two keys,
// the second naming the folder its qel package was imported from.
TEST_F(InstallTest, DaemonsRunTheRoadFromTheInstalledTree) {
  ASSERT_TRUE(services_.start()) << services_.error();
  const std::string examples = installed("share/doc/qel/examples");
  writeFile(dir_ + "/holmd/holmd.conf.py", readFile(examples + "/holmd.conf.py"));
  ASSERT_TRUE(holmd_.start(
      clean({"QEL_FOREGROUND=1", "QEL_LOG_FILE=" + dir_ + "/holmd.log"},
            withOrb({installed("sbin/holmd")}, {"holmd.conf.py"})),
      dir_ + "/holmd.out", {}, dir_ + "/holmd"));
  ASSERT_TRUE(qel_test::waitFor(
      [&] { return contains(readFile(dir_ + "/holmd.log"), "info: running") || !holmd_.running(); },
      kWaitMs));
  ASSERT_TRUE(holmd_.running());

  const int port = qel_test::freeLoopbackUdpPort();
  ASSERT_TRUE(ferrind_.start(
      clean({"QEL_FOREGROUND=1", "QEL_LOG_FILE=" + dir_ + "/ferrind.log",
             "FERRIND_ADDRESS=127.0.0.1", "FERRIND_PORT=" + std::to_string(port),
             "FERRIND_TMPDIR=" + dir_ + "/tmp"},
            withOrb({installed("sbin/ferrind")}, {examples + "/ferrind.conf"})),
      dir_ + "/ferrind.out"));
  ASSERT_TRUE(qel_test::waitFor(
      [&] {
        return contains(readFile(dir_ + "/ferrind.log"), "info: running") || !ferrind_.running();
      },
      kWaitMs));
  ASSERT_TRUE(ferrind_.running());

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

  std::string info;
  ASSERT_EQ(0, qel_test::runProgram({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Depends"}, &info));
  EXPECT_TRUE(contains(info, "Package: qel\n")) << info;
  // The package names of the Depends field, without versions.
  std::vector<std::string> depends;
  const size_t field = info.find("Depends:");
  ASSERT_NE(std::string::npos, field) << info;
  std::string list = info.substr(field + 8);
  list = list.substr(0, list.find('\n'));
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    const size_t name = entry.find_first_not_of(' ');
    if (name != std::string::npos) depends.push_back(entry.substr(name, entry.find(' ', name) - name));
    start = end + 1;
  }
  auto depended = [&](const std::string& package) {
    return std::find(depends.begin(), depends.end(), package) != depends.end();
  };
  for (const char* package : {"libomniorb4-2", "libomnithread4", "libcos4-2", "omniorb-nameserver",
                              "omnievents", "libpython3.11", "libtiff6", "zlib1g", "libbz2-1.0"}) {
    EXPECT_TRUE(depended(package)) << package << " missing: " << list;
  }
  // Build-only packages stay out.
  for (const std::string& package : depends) {
    EXPECT_FALSE(contains(package, "-dev") || package == "omniidl" || package == "cmake")
        << package << " in " << list;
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
        "share/doc/qel/README.md", "share/doc/qel/examples/ferrind.conf",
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
  EXPECT_TRUE(contains(unit, "Environment=QEL_FOREGROUND=1")) << unit;
  EXPECT_TRUE(contains(unit, "Restart=on-failure")) << unit;
  if (!::testing::Test::HasFailure()) qel_test::removeTree(dir);
}

}  // namespace
