#pragma once
// The parsers and writers behind the WebDAV handler, declared for its tests and fuzz
// targets. Nothing outside platform/webdav*.cpp and the tests calls them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/webdav.h"

namespace tolvo::webdav {

// ifList is one list of an If header (RFC 4918 section 10.4); resourceTag is the
// tagged resource as sent (an absolute URL or a path), empty for an untagged list.
struct ifList {
    std::string resourceTag;
    std::vector<Condition> conditions;
};

// parseIf reads an If header strictly; any syntax error is the invalid-argument error.
// Lists are given in order; an If header has at least one.
result<std::vector<ifList>> parseIf(std::string_view header);

// parseDepth reads a Depth header: "0" gives 0, "1" gives 1, "infinity" gives -1 and
// an empty value gives fallback. Anything else is the invalid-argument error.
result<int> parseDepth(std::string_view header, int fallback);

// parseTimeout reads the first usable entry of a Timeout header (RFC 4918 section
// 10.7): "Second-n" or "Infinite" (a negative duration). An empty header gives
// fallback; entries of other forms are skipped, and no usable entry is invalid.
result<std::chrono::nanoseconds> parseTimeout(std::string_view header, std::chrono::nanoseconds fallback);

// parseURL splits a URL or absolute path into its host ("" for a path alone) and its
// percent-decoded path ("http://h/a%20b" gives "h" and "/a b"). A query or fragment
// (beyond a bare "?" or "#"), user information, a bad escape or a path that is not
// absolute is the invalid-argument error.
struct parsedURL {
    std::string host;
    std::string path;
};
result<parsedURL> parseURL(std::string_view url);

// stripPrefix removes prefix from a decoded path, giving a name that begins with "/";
// a path outside prefix (or containing ".." or "." segments) is errNotExist.
result<std::string> stripPrefix(std::string_view path, std::string_view prefix);

// xmlEscape escapes text for element content and attribute values.
std::string xmlEscape(std::string_view text);

// The request bodies. Each parser refuses documents with a DOCTYPE, nested deeper
// than maxXMLDepth, or not well-formed, with the invalid-argument error.
constexpr int maxXMLDepth = 64;

struct propfindBody {
    bool allprop = false;     // also for an empty body (RFC 4918 section 9.1)
    bool propname = false;
    std::vector<XMLName> props;     // DAV:prop
    std::vector<XMLName> include;   // DAV:include with allprop
};
result<propfindBody> parsePropfind(std::string_view body);

// parseProppatch keeps each property value as the raw bytes of the element's content.
// Namespace prefixes that the value uses but that were declared on an ancestor are
// added as declarations to the value's top-level elements, so the value stands alone.
result<std::vector<Proppatch>> parseProppatch(std::string_view body);

struct lockInfo {
    bool shared = false;
    std::string ownerXML;   // raw content of DAV:owner, same rule as property values
};
// parseLockInfo reads a DAV:lockinfo body; an empty body is errEOF (a refresh).
result<lockInfo> parseLockInfo(std::string_view body);

// propValue is an answer for one property: the element written with the given name
// and innerXML (already XML), or a name alone.
struct propValue {
    XMLName name;
    std::string lang;
    std::string innerXML;
};

// writeProp appends one property element with its namespace declared on it.
void writeProp(std::string& out, const propValue& p, bool nameOnly);

}  // namespace tolvo::webdav
