#include "media.h"

#include <charconv>
#include <cmath>

#include "analysis.h"
#include "library.h"
#include "platform/codec.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "properties.h"
#include "storage.h"

namespace tolvo {

namespace {

bool validTag(std::string_view tag) {
    if (tag.empty() || unicode::trimSpace(tag).size() != tag.size()) return false;
    std::size_t points = 0;
    for (std::size_t pos = 0; pos < tag.size();) {
        auto d = unicode::decode(tag, pos);
        if (d.cp <= 0x1f || (d.cp >= 0x7f && d.cp <= 0x9f)) return false;
        if (++points > maxTagCodePoints) return false;
        pos += d.len;
    }
    return true;
}

}  // namespace

bool validTags(const std::optional<std::vector<std::string>>& tags) {
    if (!tags) return true;
    if (tags->size() > maxTags) return false;
    for (const auto& t : *tags)
        if (!validTag(t)) return false;
    return true;
}

bool valid(const mediaPatch& p) {
    if (!p.Tags && !p.Points) return false;
    if (!validTags(p.Tags) || !validTags(p.ExpectedTags)) return false;
    if (!p.Points) return true;
    const auto& c = *p.Points;
    // Each test is written so that a NaN fails it.
    bool ordered = c.In >= 0 && c.In < c.Out && c.Out <= c.Duration;
    bool gain = c.Gain >= -24 && c.Gain <= 6;
    return ordered && gain && (!c.Auto || *c.Auto >= 0);
}

result<mediaCatalog> readCatalog(const std::vector<webdav::Property>& list) {
    for (const auto& p : list) {
        if (!(p.XMLName == catalogProperty)) continue;
        std::string text;
        for (char c : p.InnerXML)
            if (c != '\r' && c != '\n') text += c;
        auto [bytes, err] = codec::unbase64(text);
        mediaCatalog c;
        if (err || json::decode(bytes, c)) return {{}, errInvalidCatalog};
        return {std::move(c), {}};
    }
    return {mediaCatalog{}, {}};
}

result<webdav::Property> catalogPropertyOf(const mediaCatalog& c) {
    auto [encoded, err] = json::encode(c);
    if (err) return {{}, err};
    return {webdav::Property{catalogProperty, "", codec::base64(encoded)}, {}};
}

namespace {

// applyPatch changes the record as a patch says; false when the expected tags differ.
bool applyPatch(mediaCatalog& c, const mediaPatch& p) {
    if (p.Tags) {
        if (p.ExpectedTags && *p.ExpectedTags != c.Tags) return false;
        c.Tags = *p.Tags;
        c.Tagged = true;
    }
    if (!p.Points) return true;
    if (!p.OnlyIfMissing || !c.Points) {
        c.Points = p.Points;
    } else if (c.Points->Auto && p.Points->Auto && *c.Points->Auto < *p.Points->Auto) {
        // Newer automatic points move the cue, but the gain someone set stays.
        auto gain = c.Points->Gain;
        c.Points = p.Points;
        c.Points->Gain = gain;
    }
    return true;
}

}  // namespace

result<mediaCatalog> writeCatalog(const storage& s, const std::string& key, const mediaPatch& patch) {
    mediaCatalog record;
    auto err = s.props->update([&](propertyMap& m) -> error {
        auto it = m.find(key);
        static const propertyList none;
        const auto& current = it == m.end() ? none : *it->second;
        auto [c, rerr] = readCatalog(current);
        if (rerr) return rerr;
        if (!applyPatch(c, patch)) return errMediaConflict;
        auto [prop, perr] = catalogPropertyOf(c);
        if (perr) return perr;
        auto list = std::make_shared<propertyList>();
        for (const auto& p : current)
            if (!(p.XMLName == catalogProperty)) list->push_back(p);
        list->push_back(std::move(prop));
        m[key] = std::move(list);
        record = std::move(c);
        return {};
    });
    if (err) return {{}, err.err};
    return {std::move(record), {}};
}

bool mediaExists(const storage& store, http::ResponseWriter& w, std::string_view name) {
    auto [info, err] = store.check(name);
    if (!err && info.isRegular()) return true;
    if (int s = http::troubleStatus(err)) http::troubleError(w, s, "Could not examine the media file");
    else http::plainError(w, 404, "Media file not found");
    return false;
}

namespace {

void serveMetadataPatch(const storage& store, pathReservations& writes, http::ResponseWriter& w, http::request& r,
                        const std::string& name, const std::string& key) {
    auto [body, rerr] = readAll(*r.body, maxMediaPatchBytes);
    mediaPatch patch;
    if (rerr || json::decode(body, patch, {.strict = true}) || !valid(patch))
        return http::plainError(w, 400, "Invalid tags or cue points");
    reservation held(writes, {key});
    if (!held) return http::plainError(w, 423, "Another operation is modifying this media");
    if (!mediaExists(store, w, name)) return;
    auto [record, err] = writeCatalog(store, key, patch);
    if (err.is(errMediaConflict)) return http::plainError(w, 409, errMediaConflict.text());
    if (err)
        return http::troubleError(w, http::troubleStatus(err, 500), "Could not save shared metadata on the hosted storage");
    writeMediaJSON(w, record);
}

void serveMetadata(const storage& store, http::ResponseWriter& w, const std::string& key) {
    auto list = store.props->list(key);
    auto [record, err] = readCatalog(*list);
    if (err) return http::plainError(w, 500, "Could not read shared media metadata");
    writeMediaJSON(w, record);
}

// posterTime reads "time": a number of seconds in 0..86400; NaN and infinities fail.
std::optional<double> posterTime(std::string_view text) {
    double t = 0;
    auto [end, ec] = text::fromChars(text.data(), text.data() + text.size(), t);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(t >= 0 && t <= maxPosterSeconds)) return std::nullopt;
    return t;
}

void serveAnalysis(const storage& store, mediaAnalysis* analysis, http::ResponseWriter& w, http::request& r,
                   const std::string& name, std::string_view op) {
    if (!analysis) return http::plainError(w, 503, "Media analysis is unavailable");
    double time = 0;
    if (op == "poster" && http::hasQuery(r, "time")) {
        auto t = posterTime(http::queryValue(r, "time"));
        if (!t) return http::plainError(w, 400, "Invalid thumbnail timestamp");
        time = *t;
    }
    auto [data, err] = analysis->analyze(r.ctx, store, name, op, time);
    if (err) {
        if (r.ctx.done()) return;   // the client has gone: nobody to answer
        if (int s = http::troubleStatus(err)) return http::troubleError(w, s, err.text());
        if (err.kind() == errKind::notExist || err.kind() == errKind::permission)
            return http::plainError(w, 404, "Media file not found");
        if (err.is(errAnalyzerUnavailable)) return http::plainError(w, 503, errAnalyzerUnavailable.text());
        if (err.is(errMediaChanged)) return http::plainError(w, 409, errMediaChanged.text());
        return http::plainError(w, 422, err.text());
    }
    w.Header().set("Content-Type", op == "poster" ? "image/jpeg" : "application/json");
    w.Header().set("Content-Length", std::to_string(data->size()));
    w.WriteHeader(200);
    writeString(w, *data);
}

}  // namespace

void serveMedia(const storage& store, pathReservations& writes, webdav::LockSystem* locks, mediaAnalysis* analysis,
                http::ResponseWriter& w, http::request& r) {
    w.Header().set("X-Tolvo-Media-API", "1");
    auto op = std::string_view(r.path).substr(mediaPrefix.size());
    if (op.starts_with("library/")) return store.library->serve(w, r, store, writes, locks, op);
    if (op != "metadata" && op != "info" && op != "poster" && op != "waveform")
        return http::plainError(w, 404, "404 page not found");
    bool patch = op == "metadata" && r.method == "PATCH";
    if (r.method != "GET" && !patch) return http::plainError(w, 405, "Unsupported media method");
    auto [name, perr] = diskPath("/" + http::queryValue(r, "path"));
    if (perr || name == ".") return http::plainError(w, 400, "Invalid media path");
    auto key = pathKey(name);
    if (patch) return serveMetadataPatch(store, writes, w, r, name, key);
    if (!mediaExists(store, w, name)) return;
    if (op == "metadata") return serveMetadata(store, w, key);
    serveAnalysis(store, analysis, w, r, name, op);
}

}  // namespace tolvo
