#include "media.h"

#include "library.h"
#include "service.h"
#include "storage.h"

namespace tolvo {

// TODO: the catalog and analysis routes; until they exist only the library is served.
void serveMedia(service& s, http::ResponseWriter& w, http::request& r) {
    w.Header().set("X-Tolvo-Media-API", "1");
    auto op = std::string_view(r.path).substr(mediaPrefix.size());
    if (op.starts_with("library/")) return s.storage->library->serve(w, r, s, op);
    http::plainError(w, 404, "404 page not found");
}

}  // namespace tolvo
