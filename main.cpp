#include "main.h"

#include <arpa/inet.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "analysis.h"
#include "platform/codec.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/tls.h"
#include "service.h"
#include "storage.h"

namespace tolvo {

result<std::string> inputReader::readLine() {
    char chunk[4096];
    for (;;) {
        auto nl = buffered.find('\n');
        if (nl != std::string::npos && nl < configBufferBytes) {
            auto line = buffered.substr(0, nl + 1);
            buffered.erase(0, nl + 1);
            return {std::move(line), {}};
        }
        if (buffered.size() >= configBufferBytes) return {{}, errReadConfig};
        auto want = std::min(sizeof chunk, configBufferBytes - buffered.size());
        auto n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {{}, errReadConfig};
        buffered.append(chunk, std::size_t(n));
    }
}

void inputReader::drain() {
    buffered.clear();
    char chunk[4096];
    for (;;) {
        auto n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

bool validIPv4Address(std::string_view address) {
    std::string text(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
    in6_addr v6{};
    // inet_pton refuses zones ("%eth0"), which is what the rule wants.
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

result<config> decodeConfig(std::string_view line) {
    config cfg;
    if (json::decode(line, cfg)) return {{}, errInvalidConfig};
    bool valid = !cfg.Folder.empty() && cfg.Folder[0] == '/' && validIPv4Address(cfg.Address) && cfg.Port >= 1 &&
                 cfg.Port <= 65535 && !cfg.Username.empty() && !cfg.Password.empty() &&
                 cfg.VolumeID.size() == volumeIDBytes;
    if (!valid) return {{}, errInvalidConfig};
    return {std::move(cfg), {}};
}

namespace {

// Members are declared in ascending order of their names, as events require.
struct statsRecord {
    std::int64_t connections = 0;
    std::string event = "stats";
    std::int64_t transfers = 0;
    template <class V>
    void fields(V& v) {
        v("connections", connections);
        v("event", event);
        v("transfers", transfers);
    }
};

struct errorRecord {
    std::string event = "error";
    std::string message;
    template <class V>
    void fields(V& v) {
        v("event", event);
        v("message", message);
    }
};

struct listeningRecord {
    std::string event = "listening";
    template <class V>
    void fields(V& v) {
        v("event", event);
    }
};

}  // namespace

std::string listeningEvent() { return json::encode(listeningRecord{}).value + "\n"; }

std::string statsEvent(std::int64_t connections, std::int64_t transfers) {
    return json::encode(statsRecord{connections, "stats", transfers}).value + "\n";
}

std::string errorEvent(std::string_view message) {
    return json::encode(errorRecord{"error", std::string(message)}).value + "\n";
}

std::string analyzerPath(std::string_view exe) {
    auto slash = exe.rfind('/');
    std::string dir = slash == std::string_view::npos ? "." : std::string(exe.substr(0, slash));
    if (dir.empty()) dir = "/";
    return dir == "/" ? "/ffmpeg" : dir + "/ffmpeg";
}

namespace {

error writeEvent(Writer& events, const std::string& line) { return writeString(events, line).err; }

// connectionBound is how many connections the open-file limit leaves room for: the
// requests that run at once (the admission slots) each keep a few descriptors for
// their files, directories and analyzer pipes, and half the limit at most goes there.
std::int64_t connectionBound(std::int64_t fileLimit) {
    if (fileLimit <= 0) return 0;
    constexpr std::int64_t perRequest = 8;
    auto reserve = std::min<std::int64_t>(fileLimit / 2, (generalSlots + mediaSlotCount) * perRequest);
    return fileLimit - reserve;
}

// lifecycle is what the status loop waits on: the stop signal, the serve result
// (room for one) and the ticks.
struct lifecycle {
    std::mutex mu;
    std::condition_variable cv;
    bool stopRaised = false;     // guarded by mu
    bool served = false;         // guarded by mu
    error serveResult;           // guarded by mu

    void raiseStop() {
        {
            std::lock_guard lock(mu);
            stopRaised = true;
        }
        cv.notify_all();
    }
    void putServeResult(error err) {
        {
            std::lock_guard lock(mu);
            if (served) return;
            served = true;
            serveResult = std::move(err);
        }
        cv.notify_all();
    }
};

result<std::shared_ptr<const tls::keyPair>> loadTLS(const config& cfg) {
    auto pair = tls::loadKeyPair(cfg.Certificate, cfg.Key);
    if (pair.err) return {nullptr, wrapError("could not load the TLS certificate and private key", pair.err)};
    if (auto err = tls::parseChain(*pair.value)) return {nullptr, wrapError("could not parse the TLS certificate chain", err)};
    if (auto err = tls::verifyForIP(*pair.value, cfg.Address))
        return {nullptr, wrapError("TLS certificate is not valid for " + cfg.Address, err)};
    // What the TLS library will not serve with (a key below its security level) would
    // otherwise fail only after "listening"; it goes last so the checks above keep their messages.
    if (auto err = tls::checkServer(*pair.value))
        return {nullptr, wrapError("could not load the TLS certificate and private key", err)};
    return {pair.value, {}};
}

// readinessProbe sends an authenticated OPTIONS through the whole pipeline in memory;
// it returns 0 when it passed, else the recorded status.
int readinessProbe(const config& cfg, service& svc) {
    auto r = http::makeRequest("OPTIONS", "/dav/");
    r.headers.set("Authorization", "Basic " + codec::base64(cfg.Username + ":" + cfg.Password));
    http::recorder rec;
    svc.ServeHTTP(rec, r);
    if (rec.status == 200 && !rec.headers.get("DAV").empty()) return 0;
    return rec.status;
}

// serveAndWait is the second half of start-up and then the status loop.
error serveAndWait(const config& cfg, service& svc, std::unique_ptr<inputReader> input, Writer& events) {
    auto [l, lerr] = http::listener::listenTCP4(cfg.Address, int(cfg.Port));
    if (lerr) return wrapError("could not listen on " + cfg.Address + ":" + std::to_string(cfg.Port), lerr);
    struct closeListener {
        http::listener& l;
        ~closeListener() { l.close(); }
    } listenerGuard{*l};

    auto connections = std::make_shared<std::atomic<std::int64_t>>(0);
    http::serverSettings settings;
    settings.handler = &svc;
    settings.maxConnections = connectionBound(proc::fileLimit());
    settings.connStateHook = [connections](http::connState st) {
        if (st == http::connState::newConn) connections->fetch_add(1);
        if (st == http::connState::closed || st == http::connState::hijacked) connections->fetch_sub(1);
    };
    if (!cfg.AllowHTTP) {
        auto [pair, err] = loadTLS(cfg);
        if (err) return err;
        settings.tls = pair;
    }
    if (int status = readinessProbe(cfg, svc); status != 0)
        return newError("WebDAV did not pass its local readiness check (HTTP " + std::to_string(status) + ")");

    auto box = std::make_shared<lifecycle>();
    http::server srv(settings);
    std::thread serving([&srv, &l = *l, box] { box->putServeResult(srv.serve(l)); });
    struct stopServing {
        http::server& srv;
        std::thread& t;
        ~stopServing() {
            srv.close();
            t.join();
        }
    } servingGuard{srv, serving};

    if (auto err = writeEvent(events, listeningEvent())) return err;

    // The watcher blocks on standard input for the life of the process, so it is
    // detached; it shares only the box and its own reader.
    std::thread([box, in = std::move(input)] {
        in->drain();
        box->raiseStop();
    }).detach();

    auto nextTick = clock::now() + std::chrono::seconds(2);
    std::unique_lock lock(box->mu);
    for (;;) {
        box->cv.wait_until(lock, nextTick, [&] { return box->stopRaised || box->served; });
        if (box->served) return box->serveResult;
        if (box->stopRaised) {
            lock.unlock();
            if (srv.shutdown(clock::now() + std::chrono::seconds(8)))
                return wrapError("forced shutdown after the transfer grace period", errDeadlineExceeded);
            return {};
        }
        auto now = clock::now();
        if (now < nextTick) continue;
        // After a stall (a host that stopped reading), one tick is due at once and the
        // missed ones are dropped rather than written in a burst.
        constexpr auto period = std::chrono::seconds(2);
        nextTick += period;
        if (nextTick + period <= now) nextTick += (now - nextTick) / period * period;
        lock.unlock();
        if (!svc.available()) return errStorageLost;
        if (auto err = writeEvent(events, statsEvent(connections->load(), svc.transfers.load()))) return err;
        lock.lock();
    }
}

}  // namespace

error run(int inputFd, Writer& events) {
    auto input = std::make_unique<inputReader>(inputFd);
    auto [line, rerr] = input->readLine();
    if (rerr) return rerr;
    auto [cfg, cerr] = decodeConfig(line);
    if (cerr) return cerr;
    auto [store, serr] = openStorage(cfg.Folder, cfg.VolumeID);
    if (serr) return serr;
    // The root handle closes last, after everything the serving half closes.
    struct closeRoot {
        storage& s;
        ~closeRoot() { s.root->close(); }
    } rootGuard{*store};

    auto svc = newService(*store, cfg.Username, cfg.Password);
    auto [exe, eerr] = proc::executablePath();
    if (eerr) return wrapError("could not locate the media analysis tools", eerr);
    svc->attachAnalysis(newMediaAnalysis(analyzerPath(exe)));
    return serveAndWait(cfg, *svc, std::move(input), events);
}

int processMain() {
    // A vanished peer or host must surface as a write error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    proc::raiseFileLimit();
    fdWriter out(STDOUT_FILENO);
    auto err = run(STDIN_FILENO, out);
    if (!err) return 0;
    writeEvent(out, errorEvent(err.text()));
    return 1;
}

}  // namespace tolvo
