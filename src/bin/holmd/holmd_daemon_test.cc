// The holmd program as operators and clients meet it: start-up, the client
// tool, signals and exit statuses, daemon start.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "ClientCore/DataStore.hh"
#include "holmd_daemon_fixture.h"
#include "qel_util/corba_helper.h"
#include "holmd_test_util.h"
#include "test/support/child_process.h"
#include "test/support/ports.h"
#include "test/support/program_copy.h"

namespace {

using holmd_test::fs;
using holmd_test::HolmdDaemonTest;

// holmd's arguments for a start with "holmd.conf.py" whose naming service is
// a loopback port held refusing for the whole run, so registering DataStore
// fails.
std::vector<std::string> argsWithoutNameService() {
  static const qel_test::RefusingLoopbackPort dead;
  return {"-ORBInitRef",
          "NameService=corbaloc::127.0.0.1:" + std::to_string(dead.port()) + "/NameService",
          "holmd.conf.py"};
}

TEST_F(HolmdDaemonTest, ClientToolStoresReadsAndRemoves) {
  auto holmd = startHolmd();
  ASSERT_TRUE(holmd->running()) << log();
  EXPECT_EQ(client({"set", "a", "x", "set", "b", "y", "+3600", "set", "c", "z", "@5", "commit"}),
            0);
  EXPECT_EQ(get("a"), "x");
  EXPECT_EQ(get("b"), "y");
  EXPECT_EQ(get("c"), "<not set>") << "an expiration in the past stores nothing";
  std::string out;
  EXPECT_EQ(client({"set", "d", "1", "get", "d"}, &out), 3) << "uncommitted changes are invisible";
  EXPECT_EQ(get("d"), "<not set>") << "a session's uncommitted changes end with it";
  EXPECT_EQ(client({"remove", "a", "commit"}), 0);
  EXPECT_EQ(get("a"), "<not set>");
  EXPECT_EQ(client({"check"}), 0);
  EXPECT_FALSE(exists("ds.log")) << "check folds the log";
  EXPECT_EQ(readFile("ds.dat").substr(0, 2), "b\x1c");
  EXPECT_EQ(client({"bogus"}), 2);
  EXPECT_EQ(client({"set", "a", "x", "@soon"}), 2);
}

TEST_F(HolmdDaemonTest, SigUsr1SavesAndKeepsServing) {
  auto holmd = startHolmd();
  ASSERT_EQ(client({"set", "a", "x", "commit"}), 0);
  holmd->signal(SIGUSR1);
  ASSERT_TRUE(waitForLog("info: caught signal 10 -- writing datastore to disk.\n")) << log();
  ASSERT_TRUE(waitForLog("info: renamed temp. file as permanent data file ds.dat\n")) << log();
  EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));
  EXPECT_TRUE(exists("ds.log")) << "the log stays after a requested save";
  EXPECT_TRUE(holmd->running());
  EXPECT_EQ(client({"set", "b", "y", "commit"}), 0);
  EXPECT_EQ(get("b"), "y");
}

// The whole life of the daemon in its log: start-up, the fold at shutdown,
// and the last save of the table.
TEST_F(HolmdDaemonTest, SigTermFoldsTheLogAndExitsZero) {
  auto holmd = startHolmd();
  ASSERT_EQ(client({"set", "a", "x", "commit"}), 0);
  holmd->signal(SIGTERM);
  int status = holmd_test::exitStatus(*holmd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> expected = {
      "info: initializing",
      "info: loading static data file ds.stat",
      "info: loading data file ds.dat",
      "info: running",
      "info: terminating",
      "info: checking data/log file",
      "info: committing outstanding log file ds.log",
      "info: writing data to temporary file ds.dat.tmp",
      "info: renamed temp. file as permanent data file ds.dat",
      "info: writing data to temporary file ds.dat.tmp",
      "info: renamed temp. file as permanent data file ds.dat",
  };
  EXPECT_EQ(logMessages(), expected);
  EXPECT_FALSE(exists("ds.log"));
  EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));
}

// A data file that can't be saved (a folder in the way of its temporary
// file): SIGUSR1 announces its save before the save's error, `check` fails
// while a log waits to be folded, and the shutdown ends with status 1 and a
// critical line that says where every commit still is.
TEST_F(HolmdDaemonTest, FailedSavesAreReportedToOperators) {
  struct Case {
    const char* name;
    bool commit;
    int checkStatus;
    std::string critical;
  };
  const Case cases[] = {
      {"a log to fold", true, 1,
       "critical: final save failed: the transaction log ds.log keeps every commit and is "
       "replayed at the next start"},
      {"no log", false, 0,
       "critical: final save failed: the data file ds.dat already holds every commit"},
  };
  const std::string saveError =
      "error: couldn't create temporary file ds.dat.tmp: ds.dat.tmp is a folder";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holmd = startHolmd();
    if (c.commit) {
      ASSERT_EQ(client({"set", "a", "x", "commit"}), 0);
    }
    ASSERT_EQ(mkdir(path("ds.dat.tmp").c_str(), 0755), 0);
    const size_t before = logMessages().size();
    const size_t beforeBytes = log().size();
    holmd->signal(SIGUSR1);
    ASSERT_TRUE(holmd_test::waitFor(
        [&] { return log().find(saveError, beforeBytes) != std::string::npos; }))
        << log();
    const std::vector<std::string> messages = logMessages();
    const std::vector<std::string> expected = {
        "info: caught signal 10 -- writing datastore to disk.",
        "info: writing data to temporary file ds.dat.tmp", saveError};
    EXPECT_EQ(std::vector<std::string>(messages.begin() + before, messages.end()), expected);
    EXPECT_EQ(client({"check"}), c.checkStatus);
    holmd->signal(SIGTERM);
    int status = holmd_test::exitStatus(*holmd);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(logMessages().back(), c.critical);
    EXPECT_EQ(exists("ds.log"), c.commit);
    ASSERT_EQ(rmdir(path("ds.dat.tmp").c_str()), 0);
    std::remove(path("ds.log").c_str());
  }
}

// A folder put at the log's name once `check` has folded every commit into
// the data file: the next commit fails, and the shutdown's fold can't remove
// the log. The final line says where the commits are and that the folder
// stops the next start, which it then does.
TEST_F(HolmdDaemonTest, FinalLineSaysWhereTheCommitsAreAndWhatStopsTheNextStart) {
  struct Case {
    const char* name;
    bool tableSaveFails;
    std::string critical;
  };
  const std::string folder =
      "; ds.log is a folder, which stops the next start until it is moved away";
  const Case cases[] = {
      {"the final save succeeds", false,
       "critical: final fold failed: the data file ds.dat already holds every commit" + folder},
      {"every save fails", true,
       "critical: final save failed: the data file ds.dat holds the commits up to its last "
       "save, and no transaction log is at ds.log to keep later ones" +
           folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holmd = startHolmd();
    ASSERT_EQ(client({"set", "a", "x", "commit"}), 0);
    ASSERT_EQ(client({"check"}), 0);
    ASSERT_EQ(mkdir(path("ds.log").c_str(), 0755), 0);
    if (c.tableSaveFails) {
      ASSERT_EQ(mkdir(path("ds.dat.tmp").c_str(), 0755), 0);
    }
    EXPECT_EQ(client({"set", "b", "y", "commit"}), 1);
    EXPECT_EQ(client({"check"}), 1) << "the log's name is taken by a folder that stays";
    holmd->signal(SIGTERM);
    int status = holmd_test::exitStatus(*holmd);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(logMessages().back(), c.critical);
    EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));

    auto next = startHolmd();
    status = holmd_test::exitStatus(*next);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    ASSERT_EQ(rmdir(path("ds.log").c_str()), 0);
    if (c.tableSaveFails) {
      ASSERT_EQ(rmdir(path("ds.dat.tmp").c_str()), 0);
    }
  }
}

// A FIFO or a link put at the log's name while the daemon runs: commits fail
// at once and name the file, the link's target is untouched, and SIGTERM
// still ends the daemon.
TEST_F(HolmdDaemonTest, LogThatIsNotARegularFileFailsCommitsAtOnce) {
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& name) { return mkfifo(name.c_str(), 0644); }},
      {"symbolic link", [](const std::string& name) { return symlink("other", name.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("other", "untouched");
    auto holmd = startHolmd();
    ASSERT_EQ(c.make(path("ds.log")), 0);
    EXPECT_EQ(client({"set", "a", "x", "commit"}), 1);
    EXPECT_NE(log().find("error: couldn't open transaction log file: ds.log: ds.log is a " +
                         std::string(c.what) + "\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(get("a"), "<not set>");
    holmd->signal(SIGTERM);
    int status = holmd_test::exitStatus(*holmd);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(readFile("other"), "untouched");
    std::remove(path("ds.log").c_str());
  }
}

TEST_F(HolmdDaemonTest, OtherTerminatingSignalsAreLoggedAsCritical) {
  for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGUSR2}) {
    SCOPED_TRACE(signalNumber);
    auto holmd = startHolmd();
    ASSERT_EQ(client({"set", "k" + std::to_string(signalNumber), "v", "commit"}), 0);
    holmd->signal(signalNumber);
    int status = holmd_test::exitStatus(*holmd);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(log().find("critical: caught signal " + std::to_string(signalNumber) +
                         " -- terminating.\n"),
              std::string::npos)
        << log();
    EXPECT_NE(readFile("ds.dat").find("k" + std::to_string(signalNumber)), std::string::npos);
  }
}

TEST_F(HolmdDaemonTest, LogFromAnEarlierRunIsFoldedBeforeServing) {
  writeFile("ds.stat", fs("s|static|\n"));
  writeFile("ds.log", fs("1|\n4|a|from the log|0|\n2|\n"));
  auto holmd = startHolmd();
  const std::vector<std::string> expected = {
      "info: initializing",
      "info: loading static data file ds.stat",
      "info: loading data file ds.dat",
      "warning: log file present on startup; playing ds.log",
      "info: writing data to temporary file ds.dat.tmp",
      "info: renamed temp. file as permanent data file ds.dat",
      "info: running",
  };
  EXPECT_EQ(logMessages(), expected);
  EXPECT_FALSE(exists("ds.log"));
  EXPECT_EQ(readFile("ds.dat"), fs("a|from the log|0\n"));
  EXPECT_EQ(get("a"), "from the log");
  EXPECT_EQ(get("s"), "static");
}

// A client that finds the store while a long log is still being replayed
// waits; its first answer already holds the whole log.
TEST_F(HolmdDaemonTest, NoRequestIsServedBeforeTheReplay) {
  holmd_test::initOrbOnce();
  std::string log = fs("1|\n");
  for (int i = 0; i < 200000; ++i) log += fs("4|k" + std::to_string(i) + "|v|0|\n");
  log += fs("4|last|here|0|\n2|\n");
  writeFile("ds.log", log);
  // An old registration must not be mistaken for this daemon.
  auto holmd = launchHolmd();
  ClientCore::DataStore_var store;
  ASSERT_TRUE(holmd_test::waitFor([&] {
    try {
      store = lookup_object<ClientCore::DataStore>("DataStore");
      if (CORBA::is_nil(store) || store->_non_existent()) return false;
      return true;
    } catch (const CORBA::Exception&) {
      return false;
    }
  }));
  ClientCore::DataStoreSession_var session = store->startSession();
  ClientCore::StringList keys;
  keys.length(1);
  keys[0] = CORBA::string_dup("last");
  ClientCore::DataStoreSession::ValueList_var values;
  session->get(keys, values.out());
  ASSERT_EQ(values->length(), 1u);
  EXPECT_TRUE(values[0].valid);
  EXPECT_STREQ(values[0].data, "here");
  EXPECT_FALSE(exists("ds.log"));
}

// A CORBA string as the wire carries it (length, bytes, terminating NUL),
// written as an octet sequence so that it may hold a NUL before its end.
CORBA::OctetSeq wireString(const std::string& text) {
  CORBA::OctetSeq octets;
  octets.length(static_cast<CORBA::ULong>(text.size() + 1));
  for (size_t i = 0; i < text.size(); ++i) octets[i] = static_cast<CORBA::Octet>(text[i]);
  octets[static_cast<CORBA::ULong>(text.size())] = 0;
  return octets;
}

// Calls `operation` of a session with its one sequence argument marshalled
// by hand: keys (get, remove), or key/data pairs with expiration 0 (set).
// Returns the name of the exception raised, or "" when the call succeeded.
std::string callWithWireStrings(ClientCore::DataStoreSession_ptr session,
                                const std::string& operation,
                                const std::vector<std::string>& strings) {
  bool entries = operation == "set";
  CORBA::Request_var request = session->_request(operation.c_str());
  request->add_in_arg() <<=
      static_cast<CORBA::ULong>(entries ? strings.size() / 2 : strings.size());
  for (size_t i = 0; i < strings.size(); ++i) {
    request->add_in_arg() <<= wireString(strings[i]);
    if (entries && i % 2 == 1) request->add_in_arg() <<= CORBA::Long(0);
  }
  request->set_return_type(CORBA::_tc_void);
  if (operation == "get") {
    request->add_out_arg() <<= ClientCore::DataStoreSession::ValueList();
  }
  try {
    request->invoke();
  } catch (const CORBA::Exception& e) {
    return e._name();
  }
  CORBA::Exception* raised = request->env()->exception();
  return raised == nullptr ? "" : raised->_name();
}

// A client can send strings that hold a NUL before their end; the store must
// not take them as the text before the NUL.
TEST_F(HolmdDaemonTest, NulInsideAKeyOrValueIsRefusedAndNothingQueued) {
  holmd_test::initOrbOnce();
  auto holmd = startHolmd();
  ASSERT_EQ(client({"set", "zz", "before", "commit"}), 0);
  ClientCore::DataStore_var store = lookup_object<ClientCore::DataStore>("DataStore");
  ASSERT_FALSE(CORBA::is_nil(store));
  ClientCore::DataStoreSession_var session = store->startSession();
  // The hand-made arguments are the ones the ORB itself would send.
  ASSERT_EQ(callWithWireStrings(session, "set", {"plain", "value"}), "");
  session->commit();
  ASSERT_EQ(get("plain"), "value");
  ASSERT_EQ(callWithWireStrings(session, "get", {"plain"}), "");

  const std::string nulKey("zz\0yy", 5);
  struct Case {
    const char* operation;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {"set", {"fine", "x", nulKey, "after"}},
      {"set", {"zz", std::string("af\0ter", 6)}},
      {"remove", {"fine", nulKey}},
      {"get", {nulKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " of " + std::to_string(c.strings.size()));
    EXPECT_EQ(callWithWireStrings(session, c.operation, c.strings), "BAD_PARAM");
    session->commit();
    EXPECT_EQ(get("zz"), "before");
    EXPECT_EQ(get("fine"), "<not set>");
  }
  store->endSession(session);
}

// Values larger than omniORB's default message limit (2 MiB) are stored and
// read back, by the test's ORB and by the client tool; a smaller limit given
// on the command line still applies.
TEST_F(HolmdDaemonTest, ValuesOfSeveralMegabytesAreStoredAndReadBack) {
  holmd_test::initOrbOnce();
  auto holmd = startHolmd();
  ClientCore::DataStore_var store = lookup_object<ClientCore::DataStore>("DataStore");
  ASSERT_FALSE(CORBA::is_nil(store));
  ClientCore::DataStoreSession_var session = store->startSession();
  auto value = [](char first, size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 26);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"big", value('a', 3 << 20)},
      {"one", value('A', 1 << 20)},
      {"two", value('b', 1 << 20)},
      {"three", value('B', 1 << 20)},
  };
  ClientCore::DataStoreSession::EntryList entries;
  entries.length(static_cast<CORBA::ULong>(stored.size()));
  ClientCore::StringList keys;
  keys.length(static_cast<CORBA::ULong>(stored.size()));
  for (CORBA::ULong i = 0; i < stored.size(); ++i) {
    entries[i].key = CORBA::string_dup(stored[i].first.c_str());
    entries[i].data = CORBA::string_dup(stored[i].second.c_str());
    entries[i].expir = 0;
    keys[i] = CORBA::string_dup(stored[i].first.c_str());
  }
  session->set(entries);
  session->commit();
  ClientCore::DataStoreSession::ValueList_var values;
  session->get(keys, values.out());
  ASSERT_EQ(values->length(), stored.size());
  for (CORBA::ULong i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].first);
    EXPECT_TRUE(values[i].valid);
    EXPECT_TRUE(static_cast<const char*>(values[i].data) == stored[i].second);
  }
  store->endSession(session);

  std::string out;
  EXPECT_EQ(client({"get", "big"}, &out), 0);
  EXPECT_TRUE(out == stored[0].second + "\n") << out.size();
  EXPECT_EQ(client({"-ORBgiopMaxMsgSize", "1048576", "get", "big"}, &out), 1);
}

// A start-up that fails ends with the critical line and status 255, and
// leaves the data file as it found it. A FIFO where a file is expected is
// refused instead of blocking start-up until some writer comes.
TEST_F(HolmdDaemonTest, StartUpFailuresEndWithStatus255) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    const char* fifo;  // made a FIFO before the start, or null
    std::string critical;
  };
  const std::string config = "import _config\n";
  const Case cases[] = {
      {"no configuration file", {}, "", nullptr,
       "Uncaught exception: main:77 (InitException): no config file specified"},
      {"configuration raises", {"holmd.conf.py"},
       "import _config\n_config.setExpirCheckLimit(-1)\n", nullptr, "should be >= 0"},
      {"data file unreadable", {"holmd.conf.py"}, "import _config\n_config.setDataFileName('.')\n",
       nullptr, "couldn't read ."},
      {"data file is a FIFO", {"holmd.conf.py"}, config, "ds.dat",
       "(InitException): couldn't read ds.dat: not a regular file"},
      {"static file is a FIFO", {"holmd.conf.py"}, config, "ds.stat",
       "(InitException): couldn't read ds.stat: not a regular file"},
      {"log file is a FIFO", {"holmd.conf.py"}, config, "ds.log",
       "(InitException): couldn't read transaction log file ds.log: not a regular file"},
      {"no naming service", argsWithoutNameService(), config, nullptr,
       "couldn't register DataStore with the name service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fifo != nullptr) {
      ASSERT_EQ(mkfifo(path(c.fifo).c_str(), 0644), 0);
    }
    const size_t before = log().size();
    auto holmd = startHolmd(c.config, &c.args);
    int status = holmd_test::exitStatus(*holmd);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    const std::string text = log().substr(before);
    EXPECT_NE(text.find("critical: Uncaught exception: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.critical), std::string::npos) << text;
    if (c.fifo != nullptr) {
      struct stat st;
      ASSERT_EQ(stat(path(c.fifo).c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
      ASSERT_EQ(unlink(path(c.fifo).c_str()), 0);
    }
    EXPECT_FALSE(exists("ds.dat")) << "a failed start-up made a data file";
  }
}

// A failed start-up writes nothing: the data file stays as it was.
TEST_F(HolmdDaemonTest, FailedRegistrationLeavesTheDataFileAndEnds) {
  writeFile("ds.dat", fs("a|kept|0\n"));
  std::vector<std::string> args = argsWithoutNameService();
  auto holmd = startHolmd("import _config\n", &args);
  int status = holmd_test::exitStatus(*holmd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(log().find("critical: Uncaught exception: DataStore_impl:56 (InitException): "
                       "couldn't register DataStore with the name service\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("writing data to temporary file"), std::string::npos) << log();
  EXPECT_EQ(readFile("ds.dat"), fs("a|kept|0\n"));
}

// A second holmd on the files of a running one (by the same configuration,
// or by the files' absolute names) refuses to start before it reads them or
// binds the name, and names the files and the holder. The first keeps
// serving under the name; once it is killed, the next start takes the files
// and replays its log.
TEST_F(HolmdDaemonTest, SecondHolmdOnTheSameFilesRefusesToStart) {
  auto first = startHolmd();
  ASSERT_TRUE(first->running()) << log();
  ASSERT_EQ(client({"set", "a", "x", "commit"}), 0);
  struct Case {
    const char* name;
    std::string config;
    std::string files;
  };
  const Case cases[] = {
      {"the same configuration", "import _config\n", "ds.dat and ds.log are"},
      {"absolute names",
       "import _config\n_config.setDataFileName('" + path("ds.dat") +
           "')\n_config.setLogFileName('" + path("ds.log") + "')\n",
       path("ds.dat") + " and " + path("ds.log") + " are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log().size();
    auto second = launchHolmd(c.config);
    int status = holmd_test::exitStatus(*second);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    const std::string text = log().substr(before);
    EXPECT_NE(text.find("critical: Uncaught exception: DataFilesLock:"), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.files + " held by another holmd (pid " +
                        std::to_string(first->pid()) + ")\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("loading data file"), std::string::npos) << text;
    EXPECT_EQ(client({"set", c.name, "y", "commit"}), 0) << "the name left to the first";
  }
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|a|x|0|\n2|\n1|\n4|the same configuration|y|0|\n2|\n"
                                   "1|\n4|absolute names|y|0|\n2|\n"))
      << "the first's log, neither replayed nor folded by another";
  first->signal(SIGKILL);
  holmd_test::exitStatus(*first);
  auto next = startHolmd();
  ASSERT_TRUE(next->running()) << log();
  EXPECT_EQ(get("a"), "x");
  EXPECT_EQ(get("absolute names"), "y");
}

// Without QEL_FOREGROUND the caller gets 0 once the daemon runs, and the
// daemon keeps its working folder.
TEST_F(HolmdDaemonTest, RunsAsADaemonFromTheExampleConfiguration) {
  std::string example = std::string(QEL_SOURCE_DIR) + "/src/bin/holmd/examples/holmd.conf.py";
  std::ifstream in(example);
  std::stringstream config;
  config << in.rdbuf();
  ASSERT_FALSE(config.str().empty());
  auto starter = startHolmd(config.str(), nullptr, {{"QEL_FOREGROUND", "0"}});
  int status = holmd_test::exitStatus(*starter);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::smatch match;
  std::string text = log();
  ASSERT_TRUE(std::regex_search(text, match, std::regex("holmd\\[([0-9]+)\\] info: running")))
      << text;
  pid_t daemonPid = std::stoi(match[1]);
  // The files stay locked by the detached daemon, not by the ended starter.
  auto second = startHolmd(config.str());
  status = holmd_test::exitStatus(*second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_NE(log().find("ds.dat and ds.log are held by another holmd (pid " +
                       std::to_string(daemonPid) + ")\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(client({"set", "a", "x", "commit"}), 0);
  EXPECT_TRUE(exists("ds.log")) << "relative names stay in the start folder";
  kill(daemonPid, SIGTERM);
  bool ended = holmd_test::waitFor([&] { return qel_test::processEnded(daemonPid); });
  if (!ended) kill(daemonPid, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));
}

// holmd loses the search right on its data folder while it runs, as when
// systemd gives the folder to the dynamic user of a second unit with the
// same StateDirectory=. Whether the log is there can't be looked at, which
// is not "no log": `check` fails, and the final line keeps the log, which
// the next start that can read the folder replays.
TEST_F(HolmdDaemonTest, LogInAFolderHolmdCantSearchIsNotTakenForNone) {
  // Root's rights pass every mode: as root, a copy of holmd runs as nobody
  // (the build tree may be out of that user's reach) in folders it owns.
  qel_test::ProgramCopy copy;
  std::map<std::string, std::string> env;
  const bool root = geteuid() == 0;
  if (root) {
    std::string why;
    if (!copy.make(HOLMD_PATH, 65534, 65534, &why)) GTEST_SKIP() << why;
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    if (!qel_test::canAccessAs(dir_, 65534, 65534, W_OK | X_OK)) {
      GTEST_SKIP() << "user 65534 can't reach the test folder " << dir_ << " ($TMPDIR)";
    }
    holmdCommand_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     "--", copy.program()};
    env["LD_LIBRARY_PATH"] = copy.libraryDir();
  }
  const std::string data = path("data");
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  if (root) {
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  }
  struct Searchable {
    const std::string& folder;
    ~Searchable() { chmod(folder.c_str(), 0700); }
  } searchable{data};
  const std::string config =
      "import _config\n_config.setDataFileName('data/ds.dat')\n"
      "_config.setLogFileName('data/ds.log')\n";
  auto holmd = startHolmd(config, nullptr, env);
  ASSERT_TRUE(holmd->running()) << log();
  ASSERT_EQ(client({"set", "a", "x", "commit"}), 0);
  ASSERT_EQ(chmod(data.c_str(), 0), 0);
  EXPECT_EQ(client({"check"}), 1);
  EXPECT_TRUE(waitForLog("error: couldn't look for log file data/ds.log: Permission denied\n"))
      << log();
  EXPECT_EQ(client({"set", "b", "y", "commit"}), 1);
  holmd->signal(SIGTERM);
  int status = holmd_test::exitStatus(*holmd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(logMessages().back(),
            "critical: final save failed: the transaction log data/ds.log may keep commits that "
            "the data file data/ds.dat misses, but couldn't be looked at: Permission denied; "
            "data/ds.dat couldn't be looked at: Permission denied");

  ASSERT_EQ(chmod(data.c_str(), 0700), 0);
  auto next = startHolmd(config, nullptr, env);
  ASSERT_TRUE(next->running()) << log();
  EXPECT_EQ(get("a"), "x");
  EXPECT_EQ(get("b"), "<not set>");
}

// A damaged log from an earlier run that can't be moved aside (its name
// leaves no room for ".damaged.SECONDS"): start-up saves what it replayed,
// and every fold after that saves again, but the log stays at its name, so
// `check` fails and the shutdown ends with status 1 and says the log stays.
TEST_F(HolmdDaemonTest, DamagedLogThatCantBeMovedAsideStays) {
  const std::string logName(240, 'l');
  const std::string damaged = fs("1|\n4|a|x|0|\n2|\n7|\n");
  writeFile(logName, damaged);
  auto holmd = startHolmd("import _config\n_config.setLogFileName('" + logName + "')\n");
  ASSERT_TRUE(holmd->running()) << log();
  EXPECT_EQ(get("a"), "x");
  EXPECT_EQ(client({"check"}), 1);
  holmd->signal(SIGTERM);
  int status = holmd_test::exitStatus(*holmd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(logMessages().back(),
            "critical: final fold failed: the data file ds.dat already holds every commit; the "
            "transaction log " +
                logName + " stays and its replay at the next start changes nothing");
  EXPECT_EQ(readFile(logName), damaged);
  EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));
}

}  // namespace
