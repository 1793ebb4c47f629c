#pragma once
// The one HTTP handler: deadlines, security headers, authentication with throttling,
// admission, routing, the WebDAV method policy and staged transfers.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "platform/http.h"
#include "platform/webdav.h"
#include "storage.h"

namespace tolvo {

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

// service is the request handler of the process. Lock order: mu is never held while
// another lock is taken.
class service final : public http::Handler {
public:
    std::shared_mutex mu;   // the failure table: shared to read it, alone to change it
    const tolvo::storage* storage = nullptr;   // borrowed; outlives the service
    webdav::handler dav;                        // prefix "/dav", the base davFS, the lock system
    davFS files;                                // the base adapter dav uses
    std::unique_ptr<webdav::LockSystem> lockSystem;
    credentialDigest credential{};
    std::map<std::string, attempts> failures;   // guarded by mu
    pathReservations writes;                    // lent to the media API and the trash
    std::atomic<std::int64_t> transfers{0};
    std::counting_semaphore<generalSlots> slots{generalSlots};
    std::unique_ptr<mediaAnalysis> media;       // attached by the lifecycle
    std::counting_semaphore<mediaSlotCount> mediaSlots{mediaSlotCount};
    clock::time_point (*now)() = &clock::now;   // tests move time

    service();
    ~service() override;

    void ServeHTTP(http::ResponseWriter& w, http::request& r) override;
    // quick: the WebDAV reads (GET, HEAD, OPTIONS, PROPFIND) and the library's listings
    // wait on nothing but the connection and a cached disk; a large GET moves its copy
    // off the loop itself.
    bool quick(const http::request& r) const override;
    // authenticate is true when the request may proceed; otherwise it has replied.
    bool authenticate(http::ResponseWriter& w, const http::request& r);
    bool available() const;
    // attachAnalysis gives the service, and its WebDAV file system, the analysis engine.
    void attachAnalysis(std::unique_ptr<mediaAnalysis> engine);

    // staged writes a PUT or COPY into a stage entry and renames it over target only
    // when the handler succeeded; it answers, or writes nothing when the client has gone.
    void staged(http::ResponseWriter& w, http::request& r, const webdav::requestHeaders& hd,
                const webdav::handler& perRequest, const std::string& source, const std::string& target);

private:
    void serveDAV(http::ResponseWriter& w, http::request& r, const std::string& source);
    void serveChange(http::ResponseWriter& w, http::request& r, const webdav::requestHeaders& hd,
                     const std::string& source, const std::string& target);
    void serveMedia(http::ResponseWriter& w, http::request& r);
};

// normalizedLocks keys every lock by path key and confirms only the request's own
// resource (for COPY the destination; for MOVE also the destination alone, with an
// empty first name), honouring lock-token conditions alone.
class normalizedLocks final : public webdav::LockSystem, public webdav::LockLister {
public:
    webdav::LockSystem* locks = nullptr;   // borrowed: the service's lock system
    std::string source;
    std::string target;
    std::string method;

    result<std::function<void()>> Confirm(clock::time_point now, std::string_view name0, std::string_view name1,
                                          const std::vector<webdav::Condition>& conditions) override;
    result<std::string> Create(clock::time_point now, const webdav::LockDetails& details) override;
    result<webdav::LockDetails> Refresh(clock::time_point now, std::string_view token,
                                        std::chrono::nanoseconds duration) override;
    error Unlock(clock::time_point now, std::string_view token) override;
    void Remove(clock::time_point now, std::string_view name) override;
    std::vector<webdav::ActiveLock> Locks(clock::time_point now, std::string_view name) override;
};

// normalizeLock is "" for "", "/" for the root, else the path key of "/" + name trimmed of slashes.
std::string normalizeLock(std::string_view name);

// capTimeout returns the Timeout value a LOCK may keep: at most "Second-3600".
std::string capTimeout(std::string_view timeout);

// tagMatches is true when a piece of the comma-separated header is "*" or equals tag
// byte for byte; an empty tag never matches.
bool tagMatches(std::string_view header, std::string_view tag);

constexpr std::int64_t maxChangeBodyBytes = 65536;

// newService builds the handler over store for the one account user:password.
std::unique_ptr<service> newService(const storage& store, std::string_view user, std::string_view password);

// digest is SHA-256 of user, ":" and password.
credentialDigest digest(std::string_view user, std::string_view password);

// requestPath maps a URL path under "/dav/" to a hosted path; anything else is the
// invalid-argument error.
result<std::string> requestPath(std::string_view p);

// remoteHost is the remote address without its port, or the whole text when it does not split.
std::string remoteHost(std::string_view remoteAddr);

}  // namespace tolvo
