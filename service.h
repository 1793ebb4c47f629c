#pragma once
// The one HTTP handler: deadlines, security headers, authentication with throttling,
// admission, routing, the WebDAV method policy and staged transfers.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace tolvo {

class storage;
class mediaAnalysis;

using credentialDigest = std::array<std::uint8_t, 32>;

// attempts counts the authentication failures of one host in its current window.
struct attempts {
    std::int64_t count = 0;
    clock::time_point until;
};

constexpr int generalSlots = 64;
constexpr int mediaSlotCount = 8;
constexpr std::size_t maxFailureHosts = 4096;
constexpr std::int64_t maxFailures = 10;
constexpr auto failureWindow = std::chrono::seconds(60);
constexpr auto idleDeadline = std::chrono::seconds(60);
constexpr std::string_view mediaPrefix = "/tolvo-media/v1/";

// service is the request handler of the process. Lock order: mu is never held while
// another lock is taken.
class service final : public http::Handler {
public:
    std::mutex mu;
    const tolvo::storage* storage = nullptr;   // borrowed; outlives the service
    credentialDigest credential{};
    std::map<std::string, attempts> failures;   // guarded by mu
    std::multiset<std::string> writes;          // guarded by mu: reserved path keys
    std::atomic<std::int64_t> transfers{0};
    std::counting_semaphore<generalSlots> slots{generalSlots};
    std::unique_ptr<mediaAnalysis> media;       // attached by the lifecycle
    std::counting_semaphore<mediaSlotCount> mediaSlots{mediaSlotCount};
    clock::time_point (*now)() = &clock::now;   // tests move time

    service();
    ~service() override;

    void ServeHTTP(http::ResponseWriter& w, http::request& r) override;
    // authenticate is true when the request may proceed; otherwise it has replied.
    bool authenticate(http::ResponseWriter& w, const http::request& r);
    bool available() const;
    // attachAnalysis gives the service, and its WebDAV file system, the analysis engine.
    void attachAnalysis(std::unique_ptr<mediaAnalysis> engine);
    // reserve takes all keys or none: false when one overlaps a running change.
    bool reserve(const std::vector<std::string>& keys);
    void release(const std::vector<std::string>& keys);

private:
    void serveDAV(http::ResponseWriter& w, http::request& r, const std::string& source);
    void serveMedia(http::ResponseWriter& w, http::request& r);
};

// newService builds the handler over store for the one account user:password.
std::unique_ptr<service> newService(const storage& store, std::string_view user, std::string_view password);

// digest is SHA-256 of user, ":" and password.
credentialDigest digest(std::string_view user, std::string_view password);

// requestPath maps a URL path under "/dav/" to a hosted path; anything else is the
// invalid-argument error.
result<std::string> requestPath(std::string_view p);

// overlaps is true when one path key lies at or beneath the other, or either is ".".
bool overlaps(std::string_view a, std::string_view b);

// remoteHost is the remote address without its port, or the whole text when it does not split.
std::string remoteHost(std::string_view remoteAddr);

}  // namespace tolvo
