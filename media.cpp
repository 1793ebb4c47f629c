#include "media.h"

namespace tolvo {

void serveMedia(service& s, http::ResponseWriter& w, http::request& r) {
    (void)s;
    (void)r;
    w.Header().set("X-Tolvo-Media-API", "1");
    http::plainError(w, 404, "404 page not found");
}

}  // namespace tolvo
