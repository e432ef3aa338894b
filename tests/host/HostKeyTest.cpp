// The host page's key: random, kept beside the certificate, readable by the
// user only, never written through a link.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "host/HostKey.h"
#include "support/Process.h"

namespace {

using testsupport::TempDir;

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

TEST(HostKey, MadeOnceKeptWithMode0600AndRenewed) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string k = HostKey::make();
        EXPECT_TRUE(HostKey::wellFormed(k)) << k;
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 50u);

    TempDir dir;
    const std::string where = dir.path() + "/tunvoy"; // made when missing
    std::string error;
    const std::string key = HostKey::ensure(where, error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(HostKey::wellFormed(key));
    const std::string path = HostKey::pathIn(where);
    EXPECT_EQ(modeOf(path) & 0777, 0600u);
    EXPECT_EQ(contents(path), key + "\n");
    EXPECT_EQ(HostKey::ensure(where, error), key);

    // Opened up by hand: the same key, closed again.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(HostKey::ensure(where, error), key);
    EXPECT_EQ(modeOf(path) & 0777, 0600u);

    const std::string renewed = HostKey::renew(where, error);
    EXPECT_EQ(error, "");
    EXPECT_NE(renewed, key);
    EXPECT_EQ(HostKey::ensure(where, error), renewed);
    EXPECT_EQ(modeOf(path) & 0777, 0600u);
}

TEST(HostKey, NeitherFollowsNorTrustsWhatItDidNotWrite) {
    TempDir dir;
    std::string error;
    const std::string path = HostKey::pathIn(dir.path());
    const std::string elsewhere = dir.path() + "/elsewhere";
    struct Case {
        const char* what;
        std::string file; // written to `path` (or to `elsewhere`, linked from it)
        bool link;
    };
    const Case cases[] = {
        {"a damaged key", "not a key\n", false},
        {"a key too short", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde\n", false},
        {"a link to a key", HostKey::make() + "\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        unlink(elsewhere.c_str());
        std::ofstream(c.link ? elsewhere : path) << c.file;
        if (c.link) {
            ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        }
        const std::string key = HostKey::ensure(dir.path(), error);
        EXPECT_TRUE(HostKey::wellFormed(key));
        EXPECT_NE(key + "\n", c.file);
        // A file of its own now, not the link, and the link's target untouched.
        EXPECT_TRUE(S_ISREG(modeOf(path))) << std::oct << modeOf(path);
        EXPECT_EQ(contents(path), key + "\n");
        if (c.link) {
            EXPECT_EQ(contents(elsewhere), c.file);
        }
    }

    // A link left where the temporary file goes is removed, not followed.
    const std::string temporary = path + ".new";
    std::ofstream(elsewhere) << "keep me";
    ASSERT_EQ(symlink(elsewhere.c_str(), temporary.c_str()), 0);
    const std::string key = HostKey::renew(dir.path(), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(contents(elsewhere), "keep me");
    EXPECT_EQ(contents(path), key + "\n");
    EXPECT_NE(access(temporary.c_str(), F_OK), 0);

    // Nowhere to keep it: a key all the same, and why.
    const std::string inMemory = HostKey::ensure("", error);
    EXPECT_TRUE(HostKey::wellFormed(inMemory));
    EXPECT_EQ(error, "no settings directory");
}

} // namespace
