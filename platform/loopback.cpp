#include "platform/loopback.h"

#include <thread>

#include "platform/content.h"
#include "platform/http.h"

namespace tolvo::loopback {

namespace {

// positioned reads through pread, with a position of its own for each request.
class positioned final : public webdav::ReadSeeker {
public:
    positioned(rootfs::file& f, std::int64_t size) : f(&f), size(size) {}
    ioResult Read(std::span<char> buf) override {
        if (pos >= size) return {0, errEOF};
        auto want = std::min<std::int64_t>(std::int64_t(buf.size()), size - pos);
        auto r = f->readAt(buf.first(std::size_t(want)), pos);
        pos += std::int64_t(r.n);
        return r;
    }
    result<std::int64_t> Seek(std::int64_t off, int whence) override {
        std::int64_t base = whence == 0 ? 0 : whence == 1 ? pos : size;
        if (whence < 0 || whence > 2 || base + off < 0) return {pos, errInvalid};
        pos = base + off;
        return {pos, {}};
    }

private:
    rootfs::file* f;   // borrowed
    std::int64_t size;
    std::int64_t pos = 0;
};

class fileHandler final : public http::Handler {
public:
    rootfs::file* f = nullptr;   // borrowed
    std::int64_t size = 0;
    std::int64_t mtimeNanos = 0;
    std::string name;
    std::string token;
    void ServeHTTP(http::ResponseWriter& w, http::request& r) override {
        if (r.path != token || (r.method != "GET" && r.method != "HEAD"))
            return http::plainError(w, 404, "404 page not found");
        positioned content(*f, size);
        webdav::serveContent(w, r, name, mtimeNanos, size, "", content);
    }
};

}  // namespace

struct reader::impl {
    fileHandler handler;
    std::unique_ptr<http::listener> l;
    std::unique_ptr<http::server> srv;
    std::thread serving;
    bool closed = false;
};

reader::reader(std::unique_ptr<impl> p) : p(std::move(p)) {}

reader::~reader() { close(); }

int reader::port() const { return p->l->port(); }

void reader::close() {
    if (p->closed) return;
    p->closed = true;
    // The server stops accepting before the socket goes, so its accept never meets a
    // descriptor number that was closed and reused.
    p->srv->close();
    if (p->serving.joinable()) p->serving.join();
    p->l->close();
    p->srv.reset();
}

result<std::unique_ptr<reader>> open(rootfs::file& f, std::int64_t size, std::int64_t mtimeNanos, std::string name,
                                     std::string token) {
    auto [l, err] = http::listener::listenTCP4("127.0.0.1", 0);
    if (err) return {nullptr, err};
    auto p = std::make_unique<reader::impl>();
    p->handler.f = &f;
    p->handler.size = size;
    p->handler.mtimeNanos = mtimeNanos;
    p->handler.name = std::move(name);
    p->handler.token = std::move(token);
    p->l = std::move(l);
    auto address = "http://127.0.0.1:" + std::to_string(p->l->port()) + p->handler.token;
    http::serverSettings settings;
    settings.handler = &p->handler;
    settings.readHeaderTimeout = std::chrono::seconds(3);
    settings.idleTimeout = std::chrono::seconds(3);
    settings.maxHeaderBytes = 4096;
    p->srv = std::make_unique<http::server>(std::move(settings));
    p->serving = std::thread([srv = p->srv.get(), lis = p->l.get()] { srv->serve(*lis); });
    auto out = std::make_unique<reader>(std::move(p));
    out->address = std::move(address);
    return {std::move(out), {}};
}

}  // namespace tolvo::loopback
