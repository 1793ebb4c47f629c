#include "platform/tls.h"

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/http.h"
#include "tests/platform/http_testing.h"

namespace tolvo::tls {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct keyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
    void operator()(X509* x) const { X509_free(x); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;
using certPtr = std::unique_ptr<X509, certFree>;

keyPtr newKey() { return keyPtr(EVP_EC_gen("P-256")); }

// certShape describes one test certificate; validity offsets are seconds from now.
struct certShape {
    std::string cn = "tolvo test";
    std::string san = "IP:127.0.0.1";   // "" for none
    bool ca = false;
    std::string eku = "serverAuth";     // "" for none
    long notBefore = -3600;
    long notAfter = 3600;
};

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// makeCert signs shape for key with issuerKey; a null issuer makes it self-signed.
certPtr makeCert(const certShape& shape, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    static long serial = 1;
    certPtr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), shape.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), shape.notAfter);
    X509_set_pubkey(x.get(), key);
    auto* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(shape.cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : x.get();
    addExt(x.get(), signer, NID_basic_constraints, shape.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExt(x.get(), signer, NID_key_usage, shape.ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                                                   : "critical,digitalSignature,keyEncipherment");
    if (!shape.eku.empty()) addExt(x.get(), signer, NID_ext_key_usage, shape.eku);
    if (!shape.san.empty()) addExt(x.get(), signer, NID_subject_alt_name, shape.san);
    addExt(x.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) addExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
    X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return x;
}

std::string pemOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, std::size_t(n));
    BIO_free(b);
    return out;
}

std::string pemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, std::size_t(n));
    BIO_free(b);
    return out;
}

// tempDir is a scratch folder removed with everything in it.
struct tempDir {
    tempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tolvo-tls-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~tempDir() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        auto p = (fs::path(path) / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string path;
};

// fixture is one leaf key with the files of a test.
struct fixture {
    tempDir dir;
    keyPtr key = newKey();
    result<std::shared_ptr<keyPair>> load(const std::string& certPEM, const std::string& keyPEM = "") {
        auto cert = dir.write("cert.pem", certPEM);
        auto k = dir.write("key.pem", keyPEM.empty() ? pemOf(key.get()) : keyPEM);
        return loadKeyPair(cert, k);
    }
};

TEST(tls, verifyForIPFollowsChainValidityPurposeAndAddress) {
    fixture f;
    auto rootKey = newKey();
    auto interKey = newKey();
    certShape caShape;
    caShape.ca = true;
    caShape.san = "";
    caShape.eku = "";
    caShape.cn = "root";
    auto root = makeCert(caShape, rootKey.get(), nullptr, nullptr);
    caShape.cn = "intermediate";
    auto inter = makeCert(caShape, interKey.get(), root.get(), rootKey.get());
    auto issued = makeCert({}, f.key.get(), inter.get(), interKey.get());

    auto self = [&](certShape s) { return pemOf(makeCert(s, f.key.get(), nullptr, nullptr).get()); };
    certShape dnsOnly;
    dnsOnly.san = "DNS:localhost";
    certShape expired;
    expired.notBefore = -7200;
    expired.notAfter = -3600;
    certShape future;
    future.notBefore = 3600;
    future.notAfter = 7200;
    certShape clientOnly;
    clientOnly.eku = "clientAuth";
    certShape twoIPs;
    twoIPs.san = "IP:10.0.0.5,IP:127.0.0.1";

    struct {
        const char* name;
        std::string pem, address, wantErr;   // wantErr "": accepted
    } cases[] = {
        {"self-signed with IP", self({}), "127.0.0.1", ""},
        {"IPv4-mapped address", self({}), "::ffff:127.0.0.1", ""},
        {"second IP", self(twoIPs), "10.0.0.5", ""},
        {"other address", self({}), "10.0.0.1", "x509: IP address mismatch"},
        {"DNS name only", self(dnsOnly), "127.0.0.1", "x509: IP address mismatch"},
        {"expired", self(expired), "127.0.0.1", "x509: certificate has expired"},
        {"not yet valid", self(future), "127.0.0.1", "x509: certificate is not yet valid"},
        {"client authentication only", self(clientOnly), "127.0.0.1", "x509: unsuitable certificate purpose"},
        {"leaf and intermediate", pemOf(issued.get()) + pemOf(inter.get()), "127.0.0.1", ""},
        {"whole chain", pemOf(issued.get()) + pemOf(inter.get()) + pemOf(root.get()), "127.0.0.1", ""},
        {"leaf alone is its own root", pemOf(issued.get()), "127.0.0.1", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [kp, err] = f.load(tc.pem);
        ASSERT_FALSE(err) << err.text();
        EXPECT_FALSE(parseChain(*kp));
        auto verr = verifyForIP(*kp, tc.address);
        EXPECT_EQ(std::string(verr.text()), tc.wantErr);
    }
}

TEST(tls, loadKeyPairRefusesBadFiles) {
    fixture f;
    auto cert = pemOf(makeCert({}, f.key.get(), nullptr, nullptr).get());
    auto otherKey = newKey();
    struct {
        const char* name;
        std::string cert, key, wantErr;
    } cases[] = {
        {"garbage certificate", "not a certificate", "", "tls: failed to find any PEM data in certificate input"},
        {"key instead of certificate", pemOf(f.key.get()), "",
         "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
        {"garbage key", cert, "garbage", "tls: failed to find any PEM data in key input"},
        {"certificate instead of key", cert, cert,
         "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"},
        {"mismatched key", cert, pemOf(otherKey.get()), "tls: private key does not match public key"},
        {"broken leaf", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "", "x509: "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [kp, err] = f.load(tc.cert, tc.key);
        ASSERT_TRUE(err);
        EXPECT_EQ(std::string(err.text()).substr(0, tc.wantErr.size()), tc.wantErr);
        EXPECT_EQ(kp, nullptr);
    }
    auto [none, missing] = loadKeyPair(f.dir.path + "/absent.pem", f.dir.path + "/absent-key.pem");
    EXPECT_EQ(missing.text(), "open " + f.dir.path + "/absent.pem: No such file or directory");
    EXPECT_EQ(missing.kind(), errKind::notExist);
    // A path with a NUL names no file, not the file before the NUL.
    auto good = f.load(cert);
    ASSERT_FALSE(good.err) << good.err.text();
    auto [cut, nul] = loadKeyPair(f.dir.path + "/cert.pem" + std::string(1, '\0') + "x", f.dir.path + "/key.pem");
    EXPECT_TRUE(std::string(nul.text()).ends_with(": Invalid argument")) << nul.text();
    EXPECT_EQ(cut, nullptr);
}

TEST(tls, parseChainNamesTheBrokenCertificate) {
    fixture f;
    auto cert = pemOf(makeCert({}, f.key.get(), nullptr, nullptr).get());
    auto [kp, err] = f.load(cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(kp->chain.size(), 2u);
    auto perr = parseChain(*kp);
    ASSERT_TRUE(perr);
    EXPECT_EQ(std::string(perr.text()).substr(0, 21), "certificate 2: x509: ");
}

struct sslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct tlsEcho final : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::request& r) override {
        writeString(w, std::string(r.tls ? "tls " : "plain ") + r.path);
    }
};

// counter records connection states for a test to wait on.
struct counter {
    std::mutex mu;
    std::condition_variable cv;
    int opened = 0, closed = 0;
    void operator()(http::connState s) {
        std::lock_guard lock(mu);
        if (s == http::connState::newConn) opened++;
        if (s == http::connState::closed) closed++;
        cv.notify_all();
    }
    bool waitClosed(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return closed >= n; });
    }
};

TEST(tls, concurrencyServesOverTLSAndRefusesOldAndPlainClients) {
    fixture f;
    auto leaf = makeCert({}, f.key.get(), nullptr, nullptr);
    auto [kp, err] = f.load(pemOf(leaf.get()));
    ASSERT_FALSE(err) << err.text();
    tlsEcho h;
    counter states;
    http::serverSettings s;
    s.tls = kp;
    s.connStateHook = [&](http::connState st) { states(st); };
    http::testing::testServer ts(h, s);

    // A verifying client that offers ALPN, which the server must not take up.
    std::unique_ptr<SSL_CTX, sslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), leaf.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), "127.0.0.1");
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn - 1);
    {
        auto c = http::testing::client::dialTLS(ts.port(), ctx.get());
        ASSERT_TRUE(c);
        for (int i = 0; i < 3; i++) {
            c->send("GET /secure HTTP/1.1\r\nHost: x\r\n\r\n");
            auto r = c->read();
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "tls /secure");
            // After the first request, wait out the linger so that the TLS session
            // parks and resumes on a new thread.
            if (i == 0) {
                EXPECT_FALSE(c->waitClosed(1500ms));
            }
        }
    }
    {
        // No ALPN is chosen even when offered, and the version is TLS 1.2 or later.
        auto c = http::testing::client::dialTLS(ts.port(), ctx.get());
        ASSERT_TRUE(c);
        const unsigned char* proto = nullptr;
        unsigned int protoLen = 0;
        SSL_get0_alpn_selected(c->session(), &proto, &protoLen);
        EXPECT_EQ(protoLen, 0u);
        EXPECT_GE(SSL_version(c->session()), TLS1_2_VERSION);
    }

    std::unique_ptr<SSL_CTX, sslCtxFree> old(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(old.get(), TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(old.get(), "DEFAULT:@SECLEVEL=0");
    EXPECT_FALSE(http::testing::client::dialTLS(ts.port(), old.get()));

    // Plain HTTP to the TLS port fails its handshake and is still counted.
    auto plain = http::testing::client::dial(ts.port());
    plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(plain.waitClosed(2s));
    EXPECT_TRUE(states.waitClosed(4));
    std::lock_guard lock(states.mu);
    EXPECT_EQ(states.opened, 4);
}

// Clients that stall in their handshake, or after it before their first request, hold
// no thread: they wait in the poller until the header timeout cuts them, while a whole
// client is served meanwhile.
TEST(tls, concurrencyStalledHandshakesHoldNoThreadAndAreCutAtTheirDeadline) {
    fixture f;
    auto leaf = makeCert({}, f.key.get(), nullptr, nullptr);
    auto [kp, err] = f.load(pemOf(leaf.get()));
    ASSERT_FALSE(err) << err.text();
    tlsEcho h;
    counter states;
    http::serverSettings s;
    s.tls = kp;
    s.readHeaderTimeout = 3s;
    s.connStateHook = [&](http::connState st) { states(st); };
    http::testing::testServer ts(h, s);
    std::unique_ptr<SSL_CTX, sslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
        return n;
    };
    // A client's whole first flight, taken from a session that goes no further.
    auto clientHello = [&] {
        SSL* ssl = SSL_new(ctx.get());
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_connect(ssl);
        char* data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        std::string hello(data, std::size_t(n));
        SSL_free(ssl);
        return hello;
    };
    auto before = threads();
    // A handshake record announcing 512 bytes, of which a few arrive; a whole hello; a
    // finished handshake.
    const std::string partial("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    const std::string whole = clientHello();
    ASSERT_GT(whole.size(), 5u);
    constexpr int each = 32;
    std::vector<http::testing::client> stalled;
    for (int i = 0; i < each; i++)
        for (auto* bytes : {&partial, &whole}) {
            stalled.push_back(http::testing::client::dial(ts.port()));
            stalled.back().send(*bytes);
        }
    for (int i = 0; i < each; i++) {
        auto c = http::testing::client::dialTLS(ts.port(), ctx.get());
        ASSERT_TRUE(c);
        stalled.push_back(std::move(*c));
    }
    {
        std::unique_lock lock(states.mu);
        ASSERT_TRUE(states.cv.wait_for(lock, 5s, [&] { return states.opened >= 3 * each; }));
    }
    // The threads they took for a moment end or wait for work, 16 at most.
    std::size_t held = 0;
    for (int i = 0; i < 40 && (held = threads()) > before + 20; i++) std::this_thread::sleep_for(50ms);
    EXPECT_LE(held, before + 20);
    auto c = http::testing::client::dialTLS(ts.port(), ctx.get());
    ASSERT_TRUE(c);
    c->send("GET /meanwhile HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c->read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tls /meanwhile");
    // What the server sent them is passed over: only the end of the stream counts.
    for (auto& one : stalled) {
        char scratch[4096];
        ssize_t n;
        while ((n = ::recv(one.fd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
        }
        EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "cut before its deadline";
    }
    for (auto& one : stalled) EXPECT_TRUE(one.waitClosed(6s));
    EXPECT_TRUE(states.waitClosed(3 * each));
}

TEST(tls, tls12TakesOnlyForwardSecretAEADSuitesInTheServersOrder) {
    // An RSA key, so that the static-RSA suites would be possible at all.
    fixture f;
    f.key = keyPtr(EVP_RSA_gen(2048));
    auto leaf = makeCert({}, f.key.get(), nullptr, nullptr);
    auto [kp, err] = f.load(pemOf(leaf.get()));
    ASSERT_FALSE(err) << err.text();
    tlsEcho h;
    http::serverSettings s;
    s.tls = kp;
    http::testing::testServer ts(h, s);

    struct {
        const char* offer;   // TLS 1.2 suites in the client's order
        const char* want;    // "" refused
    } cases[] = {
        {"AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256", ""},   // static RSA key exchange
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", ""},        // CBC
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.offer);
        std::unique_ptr<SSL_CTX, sslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), (std::string(tc.offer) + ":@SECLEVEL=0").c_str()), 1);
        auto c = http::testing::client::dialTLS(ts.port(), ctx.get());
        ASSERT_EQ(bool(c), *tc.want != 0);
        if (!c) continue;
        EXPECT_STREQ(SSL_get_cipher_name(c->session()), tc.want);
        c->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(c->read().status, 200);
        // The ticket arrives with the handshake; its lifetime bounds how long it opens.
        auto* sess = SSL_get_session(c->session());
        ASSERT_NE(sess, nullptr);
        EXPECT_GT(SSL_SESSION_get_ticket_lifetime_hint(sess), 0u);
        EXPECT_LE(SSL_SESSION_get_ticket_lifetime_hint(sess), 300u);
    }

    // TLS 1.3 still serves with its own suites.
    std::unique_ptr<SSL_CTX, sslCtxFree> modern(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(modern.get(), TLS1_3_VERSION);
    auto c = http::testing::client::dialTLS(ts.port(), modern.get());
    ASSERT_TRUE(c);
    EXPECT_EQ(SSL_version(c->session()), TLS1_3_VERSION);
}

// bulkHandler answers a PUT with its body's length and checksum, and a GET of
// /N with N bytes of a pattern, in writes of uneven sizes (chunked unless /N?length).
struct bulkHandler final : http::Handler {
    void ServeHTTP(http::ResponseWriter& w, http::request& r) override {
        if (r.method == "PUT") {
            std::uint64_t n = 0, sum = 0;
            char buf[100000];
            for (;;) {
                auto got = r.body->Read(std::span<char>(buf, sizeof buf));
                for (std::size_t i = 0; i < got.n; i++) sum = sum * 31 + std::uint8_t(buf[i]);
                n += got.n;
                if (got.err) break;
            }
            writeString(w, std::to_string(n) + " " + std::to_string(sum));
            return;
        }
        std::size_t size = std::stoul(r.path.substr(1));
        if (r.rawQuery == "length") w.Header().set("Content-Length", std::to_string(size));
        std::string out = pattern(size);
        for (std::size_t pos = 0, step = 1; pos < size; pos += step, step = step * 3 % 300007 + 1)
            writeString(w, std::string_view(out).substr(pos, step));
    }
    static std::string pattern(std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; i++) out[i] = char(i * 7 % 253);
        return out;
    }
};

TEST(tls, concurrencyLargeBodiesAndPipelinedRequestsKeepEveryByte) {
    fixture f;
    auto leaf = makeCert({}, f.key.get(), nullptr, nullptr);
    auto [kp, err] = f.load(pemOf(leaf.get()));
    ASSERT_FALSE(err) << err.text();
    bulkHandler h;
    http::serverSettings s;
    s.tls = kp;
    http::testing::testServer ts(h, s);
    std::unique_ptr<SSL_CTX, sslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    auto c = http::testing::client::dialTLS(ts.port(), ctx.get());
    ASSERT_TRUE(c);

    std::string body = bulkHandler::pattern(3 * 1024 * 1024 + 11);
    std::uint64_t sum = 0;
    for (char ch : body) sum = sum * 31 + std::uint8_t(ch);
    // The body and two more requests in one stream: whatever the session has read
    // ahead belongs to the next request.
    c->send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
            "GET /5000000 HTTP/1.1\r\nHost: x\r\n\r\nGET /70000?length HTTP/1.1\r\nHost: x\r\n\r\n");
    auto up = c->read();
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.body, std::to_string(body.size()) + " " + std::to_string(sum));
    for (std::size_t size : {std::size_t(5000000), std::size_t(70000)}) {
        SCOPED_TRACE(size);
        auto r = c->read();
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == bulkHandler::pattern(size)) << r.body.size();
    }
}

}  // namespace
}  // namespace tolvo::tls
