#include "platform/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace tolvo::tls {

struct keyPair::impl {
    EVP_PKEY* pkey = nullptr;
    ~impl() { EVP_PKEY_free(pkey); }
};

namespace {

constexpr std::size_t maxPEMBytes = 1 << 20;
constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr long ticketSeconds = 300;

struct x509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct bioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct storeFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct storeCtxFree {
    void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// sslReason is OpenSSL's reason for the last failure, and clears the error queue.
std::string sslReason(std::string_view fallback) {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? std::string(reason) : std::string(fallback);
}

result<std::string> readSmallFile(const std::string& path) {
    // The system call would stop at a NUL and open some other file.
    if (path.find('\0') != std::string::npos) return {{}, sysError("open", path, EINVAL)};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, sysError("open", path, errno)};
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return {{}, sysError("read", path, e)};
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
        if (out.size() > maxPEMBytes) {
            ::close(fd);
            return {{}, newError("tls: " + path + " is larger than 1 MiB", errKind::invalid)};
        }
    }
    ::close(fd);
    return {std::move(out), {}};
}

struct pemBlock {
    std::string name;
    std::string der;
};

// pemBlocks decodes every PEM block of text in order.
std::vector<pemBlock> pemBlocks(const std::string& text) {
    std::vector<pemBlock> out;
    std::unique_ptr<BIO, bioFree> bio(BIO_new_mem_buf(text.data(), int(text.size())));
    for (int i = 0; bio && i < 4096; i++) {
        char* name = nullptr;
        char* hdr = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &hdr, &data, &len) != 1) break;
        out.push_back({name, std::string(reinterpret_cast<char*>(data), std::size_t(len))});
        OPENSSL_free(name);
        OPENSSL_free(hdr);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return out;
}

result<x509Ptr> parseDER(const std::string& der) {
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    x509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
    if (!x) return {nullptr, newError("x509: " + sslReason("malformed certificate"), errKind::invalid)};
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return {nullptr, newError("x509: trailing data after the certificate", errKind::invalid)};
    return {std::move(x), {}};
}

int noPassphrase(char*, int, int, void*) { return 0; }

result<EVP_PKEY*> parseKey(const std::string& text) {
    auto blocks = pemBlocks(text);
    if (blocks.empty()) return {nullptr, newError("tls: failed to find any PEM data in key input", errKind::invalid)};
    bool found = false;
    for (auto& b : blocks) {
        std::string_view n = b.name;
        constexpr std::string_view suffix = "PRIVATE KEY";
        if (n.size() >= suffix.size() && n.substr(n.size() - suffix.size()) == suffix) found = true;
    }
    if (!found)
        return {nullptr, newError("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input",
                                  errKind::invalid)};
    std::unique_ptr<BIO, bioFree> bio(BIO_new_mem_buf(text.data(), int(text.size())));
    // The callback refuses encrypted keys instead of prompting on a terminal.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!key) return {nullptr, newError("tls: failed to parse private key: " + sslReason("unknown format"), errKind::invalid)};
    return {key, {}};
}

}  // namespace

result<std::shared_ptr<keyPair>> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
    auto [certText, err] = readSmallFile(certFile);
    if (err) return {nullptr, err};
    auto [keyText, keyErr] = readSmallFile(keyFile);
    if (keyErr) return {nullptr, keyErr};
    auto kp = std::make_shared<keyPair>();
    auto blocks = pemBlocks(certText);
    if (blocks.empty())
        return {nullptr, newError("tls: failed to find any PEM data in certificate input", errKind::invalid)};
    for (auto& b : blocks)
        if (b.name == "CERTIFICATE") kp->chain.push_back(std::move(b.der));
    if (kp->chain.empty())
        return {nullptr, newError("tls: failed to find \"CERTIFICATE\" PEM block in certificate input", errKind::invalid)};
    auto [pkey, perr] = parseKey(keyText);
    if (perr) return {nullptr, perr};
    auto held = std::make_shared<keyPair::impl>();
    held->pkey = pkey;
    auto [leaf, lerr] = parseDER(kp->chain.front());
    if (lerr) return {nullptr, lerr};
    if (X509_check_private_key(leaf.get(), pkey) != 1) {
        ERR_clear_error();
        return {nullptr, newError("tls: private key does not match public key", errKind::invalid)};
    }
    kp->key = std::move(held);
    return {std::move(kp), {}};
}

error parseChain(const keyPair& kp) {
    for (std::size_t i = 0; i < kp.chain.size(); i++) {
        auto [x, err] = parseDER(kp.chain[i]);
        if (err) return wrapError("certificate " + std::to_string(i + 1), err);
    }
    return {};
}

namespace {

// ipText turns an IPv4-mapped IPv6 text into the IPv4 address it names.
std::string ipText(std::string_view address) {
    std::string s(address);
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        char v4[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4);
        return v4;
    }
    return s;
}

}  // namespace

error verifyForIP(const keyPair& kp, std::string_view address) {
    if (kp.chain.empty()) return newError("x509: no certificate", errKind::invalid);
    std::unique_ptr<X509_STORE, storeFree> store(X509_STORE_new());
    std::vector<x509Ptr> certs;
    for (auto& der : kp.chain) {
        auto [x, err] = parseDER(der);
        if (err) return err;
        X509_STORE_add_cert(store.get(), x.get());
        certs.push_back(std::move(x));
    }
    ERR_clear_error();
    std::unique_ptr<X509_STORE_CTX, storeCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), nullptr) != 1)
        return newError("x509: " + sslReason("could not set up verification"));
    auto* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    auto ip = ipText(address);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) {
        ERR_clear_error();
        X509_VERIFY_PARAM_set1_host(param, ip.c_str(), ip.size());
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        int code = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        return newError(std::string("x509: ") + X509_verify_cert_error_string(code), errKind::invalid);
    }
    return {};
}

error configureServer(const keyPair& kp, ssl_ctx_st* ctx) {
    if (kp.chain.empty() || !kp.key) return newError("tls: no certificate", errKind::invalid);
    auto [leaf, err] = parseDER(kp.chain.front());
    if (err) return err;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // TLS 1.2 keeps only suites with forward secrecy and an AEAD cipher, in the server's
    // order; TLS 1.3 has nothing else and keeps OpenSSL's list.
    if (SSL_CTX_set_cipher_list(ctx, tls12Suites) != 1) return newError("tls: " + sslReason("no cipher suites"));
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A stolen ticket key opens past sessions only for as long as their tickets live.
    SSL_CTX_set_timeout(ctx, ticketSeconds);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_clear_chain_certs(ctx);
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return newError("tls: " + sslReason("bad certificate"));
    for (std::size_t i = 1; i < kp.chain.size(); i++) {
        auto [x, xerr] = parseDER(kp.chain[i]);
        if (xerr) return xerr;
        if (SSL_CTX_add1_chain_cert(ctx, x.get()) != 1) return newError("tls: " + sslReason("bad chain certificate"));
    }
    if (SSL_CTX_use_PrivateKey(ctx, kp.key->pkey) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return newError("tls: " + sslReason("private key does not match public key"));
    return {};
}

error checkServer(const keyPair& kp) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return newError("tls: " + sslReason("could not create a server context"));
    return configureServer(kp, ctx.get());
}

}  // namespace tolvo::tls
