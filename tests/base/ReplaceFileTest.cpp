/*
 * Tests replaceFile on real files in a temporary folder made afresh for each test: contents, mode,
 * a link in the way of the temporary file, and a missing folder.
 */
#include "base/ReplaceFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ReplaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/replace-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so each name a test may create has to be listed
        // here.
        for (const char* name : {"/file", "/file.new", "/victim"})
            unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(ReplaceFileTest, ReplacesWithTheModeAndNeverWritesThroughALeftLink) {
    const std::string path = dir + "/file";
    ASSERT_TRUE(replaceFile(path, "one\n", 0600));
    EXPECT_EQ(contents(path), "one\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link where the temporary file goes (left there by someone else):
    // removed, and what it points at stays as it was.
    const std::string victim = dir + "/victim";
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the link is used.
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), (path + ".new").c_str()), 0);
    ASSERT_TRUE(replaceFile(path, "two\n", 0644));
    EXPECT_EQ(contents(path), "two\n");
    EXPECT_EQ(contents(victim), "keep");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // access follows links and the victim still exists, so a link left in place would be found
    // here.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

    // No folder: false with its errno, nothing made.
    errno = 0;
    EXPECT_FALSE(replaceFile(dir + "/missing/file", "x", 0600));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
