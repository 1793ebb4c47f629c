#pragma once
// The media API under "/tolvo-media/v1/".

#include "platform/http.h"
#include "platform/json.h"

namespace tolvo {

class service;

// writeMediaJSON sets "Content-Type" "application/json" and writes the encoded value
// and a newline; it sets no status. When encoding fails nothing is written.
template <class T>
void writeMediaJSON(http::ResponseWriter& w, const T& value) {
    w.Header().set("Content-Type", "application/json");
    auto [encoded, err] = json::encode(value);
    if (err) return;
    encoded += '\n';
    writeString(w, encoded);
}

// serveMedia answers one media API request; every reply carries "X-Tolvo-Media-API" "1".
void serveMedia(service& s, http::ResponseWriter& w, http::request& r);

}  // namespace tolvo
