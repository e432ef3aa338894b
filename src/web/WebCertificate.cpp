/*
 * Makes, checks and keeps the self-signed certificate and private key for the page. ensure is the
 * way in: it reads the pair from the directory and keeps it if usable accepts it and namesIn of
 * the certificate equals namesOf the identity. Otherwise make builds a new pair, which ensure
 * writes to disk, key before certificate. Both name lists pass through joined, so that they can be
 * compared as plain strings. The functions hold no shared state; certificates and keys travel
 * between them mostly as PEM text.
 */
#include "web/WebCertificate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/ReplaceFile.h"

namespace {

constexpr long validDays = 825;      // the most that browsers take for a server certificate
// With 825 days of validity, a pair is therefore kept for about 825 - 30 = 795 days before ensure
// replaces it.
constexpr long renewBeforeDays = 30; // a certificate this close to its end is made anew

std::string joined(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

// The data pointer belongs to the BIO, so the text is copied out here and the caller may free the
// BIO straight afterwards.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
// usable then finds no certificate or key in it, so ensure needs no separate test for existence.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// Returns null when the text holds no readable certificate. Otherwise the caller owns the result
// and must free it with X509_free.
X509* parseCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// Whether the pair in the files is whole, matching and not near its end.
bool usable(const std::string& certPem, const std::string& keyPem) {
    X509* cert = parseCertificate(certPem);
    BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The match is tested only once both have parsed. It also catches a write that stopped
    // halfway: a new key beside an old certificate does not match, and ensure makes a fresh pair.
    bool ok = cert && key && X509_check_private_key(cert, key) == 1;
    if (ok) {
        const time_t soon = time(nullptr) + renewBeforeDays * 86400;
        // X509_cmp_time gives 1 when the end lies after `soon`, -1 when it does not and 0 on an
        // error, so "> 0" also turns down an end date that cannot be read.
        ok = X509_cmp_time(X509_get0_notAfter(cert), const_cast<time_t*>(&soon)) > 0;
    }
    // Both free functions accept null, so a half-parsed pair needs no branch of its own.
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

WebCertificate make(const WebIdentity& identity) {
    WebCertificate out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // A first byte of 0xff becomes 0x7f, so the number fits in its 16 bytes without the extra sign
    // byte DER would put in front.
    serial[0] &= 0x7f; // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    // Starts a day in the past, so a phone whose clock runs somewhat behind does not see a
    // certificate that is not valid yet.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), validDays * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Tunvoy Receiver"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(identity.localName.c_str()),
                               -1, -1, 0);
    // Issuer equal to subject is what makes it self-signed. The call copies the name, so it has to
    // come after both entries are in.
    X509_set_issuer_name(cert, name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The same string that ensure later compares with namesIn, so that a certificate made here is
    // recognised at the next start while the names stay the same.
    const std::string names = WebCertificate::namesOf(identity);
    // Browsers match the host against the alternative names and not against CN, so the names must
    // stand here. "critical," at the start of a value is OpenSSL's syntax for marking the
    // extension critical.
    const std::pair<int, std::string> extensions[] = {
        {NID_subject_alt_name, names},
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext) {
            // The certificate stores its own copy (-1 appends it at the end), so this one is freed
            // here.
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    // Has to come last: the signature covers every field and extension set above, and a later
    // change would invalidate it.
    X509_sign(cert, key, EVP_sha256());

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    out.certificatePem = bioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase, so that readFile and usable can take the key back unattended;
    // the mode 0600 in ensure limits who can read the file.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.keyPem = bioText(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

} // namespace

// The prefixes serve both as the syntax OpenSSL expects in make and as the form namesIn rebuilds,
// so the two functions must change together. Without any address the list is just the DNS name.
std::string WebCertificate::namesOf(const WebIdentity& identity) {
    std::vector<std::string> names{"DNS:" + identity.localName};
    for (const std::string& a : identity.addresses)
        names.push_back("IP:" + a);
    return joined(names);
}

std::string WebCertificate::namesIn(const std::string& certificatePem) {
    X509* cert = parseCertificate(certificatePem);
    if (!cert)
        return {};
    std::vector<std::string> names;
    auto* sans =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // A certificate without the extension leaves `sans` null; the loop is then skipped and the
    // result is empty, which never equals namesOf, since that always holds a DNS entry.
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
        if (n->type == GEN_DNS) {
            const ASN1_STRING* s = n->d.dNSName;
            names.push_back("DNS:" +
                            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                        static_cast<std::size_t>(ASN1_STRING_length(s))));
        } else if (n->type == GEN_IPADD) {
            const ASN1_STRING* s = n->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            const int length = ASN1_STRING_length(s);
            // Another length leaves `text` empty and adds a bare "IP:", which matches no address
            // of an identity.
            if (length == 4 || length == 16)
                inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text,
                          sizeof text);
            names.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(sans);
    X509_free(cert);
    return joined(names);
}

WebCertificate WebCertificate::ensure(const std::string& dir, const WebIdentity& identity,
                                      std::string& error) {
    error.clear();
    const std::string certPath = dir + "/web.crt";
    const std::string keyPath = dir + "/web.key";
    if (!dir.empty()) {
        WebCertificate kept{readFile(certPath), readFile(keyPath)};
        // The names are compared as a whole, so one address gained or lost, for example after
        // joining another network, is enough for a new certificate.
        if (usable(kept.certificatePem, kept.keyPem) &&
            namesIn(kept.certificatePem) == namesOf(identity)) {
            // A key left readable by others (copied by hand) is closed again.
            chmod(keyPath.c_str(), 0600);
            return kept;
        }
    }
    WebCertificate made = make(identity);
    if (dir.empty()) {
        error = "no settings directory";
        return made;
    }
    // The result is not looked at, because the directory usually exists already. If it could not
    // be made, the writes below fail and fill `error`. Only the last level of the path is created.
    mkdir(dir.c_str(), 0700);
    // The key first: a certificate is never kept without its key.
    if (!replaceFile(keyPath, made.keyPem, 0600) ||
        !replaceFile(certPath, made.certificatePem, 0644))
        error = dir + ": " + std::strerror(errno);
    // Reached after a failed write too: the pair then works for this run but is not found at the
    // next start.
    return made;
}
