// GET and HEAD of one resource: conditionals (RFC 9110 section 13) and byte ranges
// (RFC 9110 section 14).
#include "platform/content.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include "platform/codec.h"
#include "platform/http_loop.h"
#include "platform/text.h"

namespace tolvo::webdav {

namespace {

// A reply body up to this size is copied on the connection's loop: a cached file's bytes
// take it about as long as a request's own work.
constexpr std::int64_t loopCopyBytes = 256 * 1024;

// parseInt reads a non-empty run of digits; false on overflow or anything else.
bool parseInt(std::string_view s, std::int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// etagMatch tells whether a list of entity tags (If-Match, If-None-Match) holds tag;
// weak comparison ignores the W/ prefix, strong comparison refuses weak tags.
bool etagMatch(std::string_view list, std::string_view tag, bool weak) {
    if (tag.empty()) return false;
    auto bare = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = text::trimOWS(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item == "*") return true;
        if (weak ? bare(item) == bare(tag) : (item.substr(0, 2) != "W/" && item == tag && tag.substr(0, 2) != "W/"))
            return true;
    }
    return false;
}

std::int64_t secondsOf(std::int64_t nanos) {
    return nanos >= 0 ? nanos / 1000000000 : -((-nanos + 999999999) / 1000000000);
}

bool writeAll(http::ResponseWriter& w, std::string_view s) {
    auto r = writeString(w, s);
    return !r.err && r.n == s.size();
}

// sendRange copies length bytes from start; false once a read or write fails.
bool sendRange(http::ResponseWriter& w, ReadSeeker& content, std::int64_t start, std::int64_t length) {
    if (auto [pos, err] = content.Seek(start, 0); err || pos != start) return false;
    // Sized to the range and left unzeroed: clearing 256 KiB cost more than sending a small file.
    auto bufBytes = std::size_t(std::clamp<std::int64_t>(length, 1, 256 * 1024));
    auto buf = std::make_unique_for_overwrite<char[]>(bufBytes);
    while (length > 0) {
        auto want = std::size_t(std::min<std::int64_t>(length, bufBytes));
        auto r = content.Read(std::span<char>(buf.get(), want));
        if (r.n > 0) {
            if (!writeAll(w, std::string_view(buf.get(), r.n))) return false;
            length -= std::int64_t(r.n);
        }
        if (r.err) return length <= 0 && r.err.is(errEOF);
    }
    return true;
}

enum class outcome { proceed, notModified, failed };

// preconditions evaluates the conditional headers in the order of RFC 9110 section 13.2.2.
outcome preconditions(const http::request& r, std::int64_t mtimeNanos, std::string_view etag) {
    auto mtime = secondsOf(mtimeNanos);
    auto im = r.headers.get("If-Match");
    if (!im.empty()) {
        if (!etagMatch(im, etag, false)) return outcome::failed;
    } else if (auto ius = r.headers.get("If-Unmodified-Since"); !ius.empty() && mtimeNanos != 0) {
        if (auto [t, err] = parseHTTPDate(ius); !err && mtime > t) return outcome::failed;
    }
    auto inm = r.headers.get("If-None-Match");
    if (!inm.empty()) {
        if (etagMatch(inm, etag, true)) return outcome::notModified;
    } else if (auto ims = r.headers.get("If-Modified-Since"); !ims.empty() && mtimeNanos != 0) {
        if (auto [t, err] = parseHTTPDate(ims); !err && mtime <= t) return outcome::notModified;
    }
    return outcome::proceed;
}

// rangeApplies checks If-Range (RFC 9110 section 13.1.5): a strong tag or the exact date.
bool rangeApplies(const http::request& r, std::int64_t mtimeNanos, std::string_view etag) {
    auto ir = text::trimOWS(r.headers.get("If-Range"));
    if (ir.empty()) return true;
    if (ir.front() == '"' || ir.substr(0, 2) == "W/") return etagMatch(ir, etag, false) && ir != "*";
    auto [t, err] = parseHTTPDate(ir);
    return !err && mtimeNanos != 0 && t == secondsOf(mtimeNanos);
}

std::string contentRange(const byteRange& br, std::int64_t size) {
    return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
           std::to_string(size);
}

void serveMultipart(http::ResponseWriter& w, bool head, const std::vector<byteRange>& ranges, std::int64_t size,
                    std::string_view type, ReadSeeker& content) {
    auto boundary = text::hexLower(codec::randomBytes(16));
    std::vector<std::string> heads;
    std::int64_t total = 0;
    for (const auto& br : ranges) {
        heads.push_back("\r\n--" + boundary + "\r\nContent-Type: " + std::string(type) +
                        "\r\nContent-Range: " + contentRange(br, size) + "\r\n\r\n");
        total += std::int64_t(heads.back().size()) + br.length;
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    total += std::int64_t(tail.size());
    w.Header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Header().set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (head) return;
    for (std::size_t i = 0; i < ranges.size(); i++)
        if (!writeAll(w, heads[i]) || !sendRange(w, content, ranges[i].start, ranges[i].length)) return;
    writeAll(w, tail);
}

}  // namespace

result<std::vector<byteRange>> parseRange(std::string_view header, std::int64_t size) {
    std::vector<byteRange> out;
    header = text::trimOWS(header);
    if (header.empty()) return {out, {}};
    if (header.size() < 6 || !text::equalASCIIFold(header.substr(0, 6), "bytes=")) return {{}, errInvalid};
    auto set = header.substr(6);
    bool any = false;
    while (true) {
        auto comma = set.find(',');
        auto item = text::trimOWS(set.substr(0, comma));
        if (!item.empty()) {
            any = true;
            auto dash = item.find('-');
            if (dash == std::string_view::npos) return {{}, errInvalid};
            auto first = text::trimOWS(item.substr(0, dash)), last = text::trimOWS(item.substr(dash + 1));
            std::int64_t a = 0, b = 0;
            if (first.empty()) {
                // suffix-range: the final b bytes (RFC 9110 section 14.1.1)
                if (!parseInt(last, b)) return {{}, errInvalid};
                if (b > 0 && size > 0) out.push_back({std::max<std::int64_t>(0, size - b), std::min(b, size)});
            } else {
                if (!parseInt(first, a)) return {{}, errInvalid};
                if (last.empty()) b = size - 1;
                else if (!parseInt(last, b) || b < a) return {{}, errInvalid};
                if (a < size) out.push_back({a, std::min(b, size - 1) - a + 1});
            }
        }
        if (comma == std::string_view::npos) break;
        set = set.substr(comma + 1);
    }
    if (!any) return {{}, errInvalid};
    if (out.empty()) return {{}, errUnsatisfiable};
    return {std::move(out), {}};
}

namespace {

// daysBefore counts the days from 1970-01-01 to January 1 of year (1 or later).
std::int64_t daysBefore(std::int64_t year) {
    auto leapDays = [](std::int64_t y) { return y / 4 - y / 100 + y / 400; };   // in years 1..y
    return 365 * (year - 1970) + leapDays(year - 1) - leapDays(1969);
}

void appendDigits(std::string& out, std::int64_t v, int width) {
    char d[4];
    for (int i = width - 1; i >= 0; i--, v /= 10) d[i] = char('0' + v % 10);
    out.append(d, std::size_t(width));
}

}  // namespace

void appendHTTPDate(std::string& out, std::int64_t unixNanos) {
    auto secs = secondsOf(unixNanos);
    auto days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    // A listing writes one date per entry, and gmtime_r with strftime cost more than the
    // rest of it. Nanoseconds in 64 bits reach the years 1677 to 2262: four digits.
    static constexpr std::string_view weekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto year = 1970 + (days >= 0 ? days / 366 : (days - 365) / 365);
    while (daysBefore(year + 1) <= days) year++;
    auto day = days - daysBefore(year);   // 0-based within the year
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int month = 0;
    for (;; month++) {
        int length = month == 1 ? (leap ? 29 : 28) : (month == 3 || month == 5 || month == 8 || month == 10) ? 30 : 31;
        if (day < length) break;
        day -= length;
    }
    auto inDay = secs - days * 86400;
    out += weekdays[((days % 7) + 7) % 7];
    out += ", ";
    appendDigits(out, day + 1, 2);
    out += ' ';
    out += months[month];
    out += ' ';
    appendDigits(out, year, 4);
    out += ' ';
    appendDigits(out, inDay / 3600, 2);
    out += ':';
    appendDigits(out, inDay / 60 % 60, 2);
    out += ':';
    appendDigits(out, inDay % 60, 2);
    out += " GMT";
}

std::string httpDate(std::int64_t unixNanos) {
    std::string out;
    appendHTTPDate(out, unixNanos);
    return out;
}

result<std::int64_t> parseHTTPDate(std::string_view text) {
    // IMF-fixdate, then the obsolete RFC 850 and asctime forms (RFC 9110 section 5.6.7).
    static constexpr std::array formats = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
    std::string s(text::trimOWS(text));
    for (const char* f : formats) {
        std::tm tm{};
        const char* end = strptime(s.c_str(), f, &tm);
        if (!end || *end != '\0') continue;
        return {std::int64_t(timegm(&tm)), {}};
    }
    return {0, errInvalid};
}

std::string_view contentType(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"mp4", "video/mp4"}, {"m4v", "video/x-m4v"}, {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
        {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"mxf", "application/mxf"}, {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"}, {"ts", "video/mp2t"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
        {"aif", "audio/aiff"}, {"aiff", "audio/aiff"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"},
        {"flac", "audio/flac"}, {"ogg", "audio/ogg"}, {"opus", "audio/opus"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"}, {"webp", "image/webp"},
        {"svg", "image/svg+xml"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"heic", "image/heic"},
        {"bmp", "image/bmp"}, {"txt", "text/plain; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"}, {"css", "text/css; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"}, {"xml", "text/xml; charset=utf-8"},
        {"pdf", "application/pdf"}, {"zip", "application/zip"},
    };
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    auto ext = name.substr(dot + 1);
    for (const auto& [e, t] : types)
        if (text::equalASCIIFold(e, ext)) return t;
    return "application/octet-stream";
}

void serveContent(http::ResponseWriter& w, const http::request& r, std::string_view name, std::int64_t mtimeNanos,
                  std::int64_t size, std::string_view etag, ReadSeeker& content) {
    auto& h = w.Header();
    if (mtimeNanos != 0) h.set("Last-Modified", httpDate(mtimeNanos));
    if (!etag.empty()) h.set("ETag", etag);
    switch (preconditions(r, mtimeNanos, etag)) {
    case outcome::failed: return http::plainError(w, 412, "precondition failed");
    case outcome::notModified:
        h.del("Content-Type");
        h.del("Content-Length");
        w.WriteHeader(304);
        return;
    case outcome::proceed: break;
    }
    h.set("Accept-Ranges", "bytes");
    std::string type(h.has("Content-Type") ? h.get("Content-Type") : contentType(name));
    bool head = r.method == "HEAD";
    std::vector<byteRange> ranges;
    // Range is defined for GET only (RFC 9110 section 14.2).
    if (r.method == "GET" && rangeApplies(r, mtimeNanos, etag)) {
        auto [got, err] = parseRange(r.headers.get("Range"), size);
        if (err.is(errUnsatisfiable)) {
            h.set("Content-Range", "bytes */" + std::to_string(size));
            return http::plainError(w, 416, "invalid range: failed to overlap");
        }
        std::int64_t total = 0;
        for (const auto& br : got) total += br.length;
        // Many or overlapping ranges could make the reply far larger than the file;
        // RFC 9110 section 14.2 lets a server send the whole content instead.
        if (!err && got.size() <= 64 && total <= size) ranges = std::move(got);
    }
    // A long copy would hold up the other connections of a loop.
    if (ranges.size() > 1) return http::blocking([&] { serveMultipart(w, head, ranges, size, type, content); });
    h.set("Content-Type", type);
    byteRange whole{0, size};
    if (ranges.size() == 1) {
        whole = ranges[0];
        h.set("Content-Range", contentRange(whole, size));
    }
    h.set("Content-Length", std::to_string(whole.length));
    w.WriteHeader(ranges.size() == 1 ? 206 : 200);
    if (head || whole.length == 0) return;
    if (whole.length <= loopCopyBytes) {
        sendRange(w, content, whole.start, whole.length);
        return;
    }
    http::blocking([&] { sendRange(w, content, whole.start, whole.length); });
}

}  // namespace tolvo::webdav
