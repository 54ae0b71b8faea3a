// Temporary folders, whole-file reads and writes and folder listings for
// tests.
//
//   const std::string dir = qel_test::makeTempDir("my_test");
//   qel_test::writeFile(dir + "/in.txt", "bytes");
//   EXPECT_EQ(qel_test::readFile(dir + "/out.txt"), "expected");
//   qel_test::removeTree(dir);
//
// Errors are not reported: a file that can't be read reads as "", a folder
// that can't be opened lists as empty. Thread-compatible (no shared state).
#ifndef QEL_TEST_SUPPORT_FILES_H_
#define QEL_TEST_SUPPORT_FILES_H_

#include <string>
#include <vector>

namespace qel_test {

// A new empty folder under $TMPDIR (or /tmp), named after `prefix`; "" when
// it can't be made.
std::string makeTempDir(const std::string& prefix);
// Removes `path` and everything below it. True when nothing is left of it
// (also when it did not exist or `path` is empty).
bool removeTree(const std::string& path);

// The whole contents of `path` (binary), or "" when it can't be read.
std::string readFile(const std::string& path);
// Creates or truncates `path` and writes `bytes` to it.
void writeFile(const std::string& path, const std::string& bytes);
// The names in folder `path` without "." and "..", in directory order.
std::vector<std::string> listDir(const std::string& path);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_FILES_H_
