#pragma once
// The media API under "/tolvo-media/v1/".

#include "platform/http.h"

namespace tolvo {

class service;

// serveMedia answers one media API request; every reply carries "X-Tolvo-Media-API" "1".
void serveMedia(service& s, http::ResponseWriter& w, http::request& r);

}  // namespace tolvo
