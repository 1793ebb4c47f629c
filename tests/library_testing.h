#pragma once
// Helpers of the library and trash tests: requests under "/tolvo-media/v1/library/",
// reply parsing, a steady test clock and reopening a hosted folder.

#include <atomic>
#include <stdexcept>
#include <string>

#include "library.h"
#include "platform/json.h"
#include "service.h"
#include "storage.h"
#include "testing.h"

namespace tolvo::testing {

// libraryCall sends one request to "/tolvo-media/v1/library/" + what.
inline http::recorder libraryCall(served& s, const std::string& method, const std::string& what,
                                  std::string body = "") {
    return s.call(method, "/tolvo-media/v1/library/" + what, std::move(body));
}

// reply parses a JSON reply body; a body that does not parse is a null value.
inline json::value reply(const http::recorder& rec) {
    auto [v, err] = json::parse(rec.body);
    return v;
}

// member returns the text of a string member, or the literal of a number member.
inline std::string member(const json::value& v, std::string_view name) {
    auto* m = v.find(name);
    if (!m) return "";
    return m->kind == json::kind::string ? m->text : m->number;
}

// reopen closes and opens the storage again, as a restart of the server would.
inline void reopen(served& s) {
    s.svc.reset();
    s.store.reset();
    auto opened = openStorage(s.folder.path, testVolumeID);
    if (opened.err) throw std::runtime_error(std::string(opened.err.text()));
    s.store = std::move(opened.value);
    s.svc = newService(*s.store, "editor", "s3cret");
}

// stepClock moves one second forward at every reading, so records made one after the
// other have distinct, ordered times.
inline std::atomic<std::int64_t> clockSeconds{1798000000};
inline json::time stepClock() { return json::time(std::chrono::seconds(clockSeconds.fetch_add(1))); }

}  // namespace tolvo::testing
