#pragma once
// The static-content responder: GET and HEAD of one seekable resource with byte
// ranges and the conditional headers of RFC 9110. The WebDAV handler serves files
// with it, and the loopback media reader serves its one open file with it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/io.h"

namespace tolvo::webdav {

// ReadSeeker is a reader with a position. Seek: whence 0 from the start, 1 from the
// current position, 2 from the end; it returns the new position.
class ReadSeeker : public Reader {
public:
    virtual result<std::int64_t> Seek(std::int64_t off, int whence) = 0;
};

// byteRange is one satisfiable range: start and length in bytes.
struct byteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

// parseRange reads a "Range" header value ("bytes=0-9,-5,100-") against a resource of
// size bytes. An empty header gives no ranges and no error. A syntax error or a unit
// other than bytes is the invalid-argument error (the header is then ignored, RFC 9110
// section 14.2); a set where no range is satisfiable is errUnsatisfiable (416).
inline const error errUnsatisfiable = newError("range not satisfiable");
result<std::vector<byteRange>> parseRange(std::string_view header, std::int64_t size);

// httpDate formats nanoseconds since the epoch as an IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"); parseHTTPDate reads the three forms of RFC 9110
// section 5.6.7 and gives whole seconds since the epoch, or the invalid-argument error.
// appendHTTPDate writes httpDate's text onto out.
std::string httpDate(std::int64_t unixNanos);
void appendHTTPDate(std::string& out, std::int64_t unixNanos);
result<std::int64_t> parseHTTPDate(std::string_view text);

// contentType names the media type of a file by its extension (case-insensitive),
// "application/octet-stream" when the extension is unknown.
std::string_view contentType(std::string_view name);

// serveContent answers GET and HEAD of content (size bytes, modified at mtimeNanos,
// named name for its type; etag may be empty) with RFC 9110 semantics: If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range, single ranges (206)
// and several ranges (206 multipart/byteranges), 416 for an unsatisfiable set. An
// existing "Content-Type" header of w is kept. content is read from offset 0 through
// Seek; a read error after the header has been sent cuts the body short.
void serveContent(http::ResponseWriter& w, const http::request& r, std::string_view name,
                  std::int64_t mtimeNanos, std::int64_t size, std::string_view etag, ReadSeeker& content);

}  // namespace tolvo::webdav
