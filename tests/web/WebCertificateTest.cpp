/*
 * Checks when a certificate and its key are reused from a directory and when they are made anew.
 * The first test is one chain: each call of ensure() finds the files that the steps before it left
 * or spoiled, so its steps cannot be reordered. The second gives ensure() no usable directory and
 * expects a pair all the same, with the trouble told in error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "support/Process.h"
#include "web/WebCertificate.h"

namespace {

using testsupport::TempDir;

// A file that cannot be opened reads as "", so a comparison with a real PEM text fails.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WebCertificate, KeptWhileTheNamesStayAndMadeAgainWhenTheyChange) {
    TempDir home;
    const std::string dir = home.file("tunvoy");
    WebIdentity id{"studio.local", {"192.0.2.7", "2001:db8::7"}};
    std::string error;
    const WebCertificate first = WebCertificate::ensure(dir, id, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(WebCertificate::namesIn(first.certificatePem),
              "DNS:studio.local,IP:192.0.2.7,IP:2001:db8::7");
    EXPECT_EQ(slurp(dir + "/web.crt"), first.certificatePem);
    EXPECT_EQ(slurp(dir + "/web.key"), first.keyPem);
    struct stat key {};
    ASSERT_EQ(stat((dir + "/web.key").c_str(), &key), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    // The same names: the same pair, and a key opened up by hand is closed.
    chmod((dir + "/web.key").c_str(), 0644);
    EXPECT_EQ(WebCertificate::ensure(dir, id, error).certificatePem, first.certificatePem);
    ASSERT_EQ(stat((dir + "/web.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);

    // A new address, a file that is no certificate, a key of another pair:
    // a new certificate each time, written over the old one.
    const WebIdentity moved{"studio.local", {"192.0.2.8"}};
    const WebCertificate second = WebCertificate::ensure(dir, moved, error);
    EXPECT_NE(second.certificatePem, first.certificatePem);
    EXPECT_EQ(WebCertificate::namesIn(slurp(dir + "/web.crt")), "DNS:studio.local,IP:192.0.2.8");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // ensure() reads it.
    std::ofstream(dir + "/web.crt") << "garbage";
    const WebCertificate third = WebCertificate::ensure(dir, moved, error);
    EXPECT_EQ(WebCertificate::namesIn(third.certificatePem), "DNS:studio.local,IP:192.0.2.8");
    // This key is well formed but belongs to the first certificate, so only matching it against
    // the third one shows the mismatch.
    std::ofstream(dir + "/web.key") << first.keyPem;
    const WebCertificate fourth = WebCertificate::ensure(dir, moved, error);
    EXPECT_NE(fourth.keyPem, first.keyPem);
    EXPECT_EQ(slurp(dir + "/web.key"), fourth.keyPem);
}

TEST(WebCertificate, WithoutADirectoryThePairLivesInMemory) {
    std::string error;
    const WebCertificate c = WebCertificate::ensure("", WebIdentity{"box.local", {}}, error);
    // An error here does not mean there is no pair: the certificate is still filled in.
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(WebCertificate::namesIn(c.certificatePem), "DNS:box.local");
    const WebCertificate d =
        WebCertificate::ensure("/proc/no-such-dir", WebIdentity{"box.local", {}}, error);
    EXPECT_NE(error.find("/proc/no-such-dir"), std::string::npos) << error;
    EXPECT_NE(d.keyPem.find("PRIVATE KEY"), std::string::npos);
}

} // namespace
