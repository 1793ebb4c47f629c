#pragma once
// TLS and X.509 for the listener: loading a PEM chain and key, checking the chain
// for the bind address, and configuring the server side. OpenSSL is used here
// (tls.cpp), for the session on each connection (http_stream.cpp) and for hashes and
// randomness (codec.cpp), nowhere else.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct ssl_ctx_st;

namespace tolvo::tls {

// keyPair is a certificate chain and its private key, immutable once loaded.
struct keyPair {
    std::vector<std::string> chain;   // DER of each certificate, leaf first
    struct impl;
    std::shared_ptr<const impl> key;  // the parsed private key and leaf
};

// loadKeyPair reads every CERTIFICATE block of certFile (leaf first) and the first
// private key of keyFile, and checks that the key belongs to the leaf. A missing
// file is a not-exist error ("open cert.pem: No such file or directory").
result<std::shared_ptr<keyPair>> loadKeyPair(const std::string& certFile, const std::string& keyFile);

// parseChain parses every certificate of the chain in order; the error names the
// first that is not valid DER.
error parseChain(const keyPair& kp);

// verifyForIP verifies the leaf at the current time for server authentication,
// trusting every certificate of the chain as a root (so a self-signed leaf, or a
// leaf with the intermediate that issued it, passes), and requires address among
// the leaf's IP subject alternative names; an IPv4-mapped IPv6 text counts as its
// IPv4 address. Errors read "x509: <reason>".
error verifyForIP(const keyPair& kp, std::string_view address);

// checkServer installs kp in a scratch server context, so that what the TLS library
// refuses to serve with (a key too small for its security level) fails at start-up.
error checkServer(const keyPair& kp);

// configureServer installs exactly this chain and key in an OpenSSL server context,
// with TLS 1.2 as the lowest version, no client certificates and no ALPN. TLS 1.2
// offers only ECDHE with AES-GCM or ChaCha20-Poly1305, in the server's order; session
// tickets live 300 seconds.
error configureServer(const keyPair& kp, ssl_ctx_st* ctx);

}  // namespace tolvo::tls
