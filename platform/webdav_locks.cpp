// The in-memory lock system and the header grammars of RFC 4918 section 10.
#include "platform/webdav.h"
#include "platform/webdav_internal.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/codec.h"
#include "platform/text.h"

namespace tolvo::webdav {

namespace {

// beneath is true when name lies strictly inside the collection root.
bool beneath(std::string_view name, std::string_view root) {
    if (root == "/") return name.size() > 1 && name[0] == '/';
    return name.size() > root.size() + 1 && name.substr(0, root.size()) == root && name[root.size()] == '/';
}

bool covers(const LockDetails& d, std::string_view name) {
    return name == d.Root || (!d.ZeroDepth && beneath(name, d.Root));
}

std::string newToken() {
    auto b = codec::randomBytes(16);
    b[6] = char((b[6] & 0x0f) | 0x40);   // version 4
    b[8] = char((b[8] & 0x3f) | 0x80);   // RFC 4122 variant
    auto h = text::hexLower(b);
    return "opaquelocktoken:" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
           h.substr(16, 4) + "-" + h.substr(20);
}

clock::time_point expiryOf(clock::time_point now, std::chrono::nanoseconds d) {
    if (d.count() < 0) return clock::time_point::max();
    if (now.time_since_epoch() > clock::duration::max() - d) return clock::time_point::max();
    return now + std::chrono::duration_cast<clock::duration>(d);
}

class memLS final : public LockSystem, public LockLister {
public:
    std::vector<ActiveLock> Locks(clock::time_point now, std::string_view name) override;
    result<std::function<void()>> Confirm(clock::time_point now, std::string_view name0, std::string_view name1,
                                          const std::vector<Condition>& conditions) override;
    result<std::string> Create(clock::time_point now, const LockDetails& details) override;
    result<LockDetails> Refresh(clock::time_point now, std::string_view token,
                                std::chrono::nanoseconds duration) override;
    error Unlock(clock::time_point now, std::string_view token) override;
    void Remove(clock::time_point now, std::string_view name) override;

private:
    struct entry {
        LockDetails details;
        clock::time_point expiry;
        bool held = false;
    };
    void purge(clock::time_point now);   // mu held
    void release(const std::vector<std::string>& tokens);

    // shared so that a release function stays valid without holding this.
    struct state {
        std::mutex mu;
        std::unordered_map<std::string, entry> locks;   // guarded by mu
    };
    std::shared_ptr<state> st = std::make_shared<state>();
};

void memLS::purge(clock::time_point now) {
    // A lock in use by a running request outlives its expiry until released.
    std::erase_if(st->locks, [&](const auto& kv) { return !kv.second.held && kv.second.expiry <= now; });
}

result<std::function<void()>> memLS::Confirm(clock::time_point now, std::string_view name0,
                                             std::string_view name1, const std::vector<Condition>& conditions) {
    std::lock_guard lock(st->mu);
    purge(now);
    // A change of a collection reaches its members too, so locks inside it count.
    auto reaches = [](const LockDetails& d, std::string_view name) {
        return !name.empty() && (covers(d, name) || beneath(d.Root, name));
    };
    auto onNames = [&](const LockDetails& d) { return reaches(d, name0) || reaches(d, name1); };
    std::vector<std::string> claimed;
    for (const auto& c : conditions) {
        if (c.Token.empty()) continue;   // entity tags are the handler's to compare
        auto it = st->locks.find(c.Token);
        bool valid = it != st->locks.end() && onNames(it->second.details);
        if (valid == c.Not) return {{}, errConfirmationFailed};
        if (c.Not) continue;
        if (it->second.held) return {{}, errLocked};
        claimed.push_back(c.Token);
    }
    for (const auto& [token, l] : st->locks) {
        if (!onNames(l.details)) continue;
        if (std::find(claimed.begin(), claimed.end(), token) == claimed.end()) return {{}, errLocked};
    }
    std::sort(claimed.begin(), claimed.end());
    claimed.erase(std::unique(claimed.begin(), claimed.end()), claimed.end());
    for (const auto& t : claimed) st->locks[t].held = true;
    std::weak_ptr<state> weak = st;
    return {[weak, claimed] {
                auto s = weak.lock();
                if (!s) return;
                std::lock_guard relock(s->mu);
                for (const auto& t : claimed)
                    if (auto it = s->locks.find(t); it != s->locks.end()) it->second.held = false;
            },
            {}};
}

std::vector<ActiveLock> memLS::Locks(clock::time_point now, std::string_view name) {
    std::lock_guard lock(st->mu);
    purge(now);
    std::vector<ActiveLock> out;
    for (const auto& [token, l] : st->locks)
        if (covers(l.details, name)) out.push_back({token, l.details});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Token < b.Token; });
    return out;
}

result<std::string> memLS::Create(clock::time_point now, const LockDetails& details) {
    std::lock_guard lock(st->mu);
    purge(now);
    for (const auto& [token, l] : st->locks) {
        bool overlap = covers(l.details, details.Root) || covers(details, l.details.Root);
        if (overlap && !(l.details.Shared && details.Shared)) return {{}, errLocked};
    }
    auto token = newToken();
    st->locks[token] = entry{details, expiryOf(now, details.Duration)};
    return {token, {}};
}

result<LockDetails> memLS::Refresh(clock::time_point now, std::string_view token, std::chrono::nanoseconds duration) {
    std::lock_guard lock(st->mu);
    purge(now);
    auto it = st->locks.find(std::string(token));
    if (it == st->locks.end()) return {{}, errNoSuchLock};
    if (it->second.held) return {{}, errLocked};
    it->second.details.Duration = duration;
    it->second.expiry = expiryOf(now, duration);
    return {it->second.details, {}};
}

error memLS::Unlock(clock::time_point now, std::string_view token) {
    std::lock_guard lock(st->mu);
    purge(now);
    auto it = st->locks.find(std::string(token));
    if (it == st->locks.end()) return errNoSuchLock;
    if (it->second.held) return errLocked;
    st->locks.erase(it);
    return {};
}

void memLS::Remove(clock::time_point now, std::string_view name) {
    std::lock_guard lock(st->mu);
    purge(now);
    // A release function of the running request finds its claimed locks gone and skips them.
    std::erase_if(st->locks, [&](const auto& kv) {
        const auto& root = kv.second.details.Root;
        return root == name || beneath(root, name);
    });
}

bool isLWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLWS(std::string_view s) {
    while (!s.empty() && isLWS(s.front())) s.remove_prefix(1);
    while (!s.empty() && isLWS(s.back())) s.remove_suffix(1);
    return s;
}


// ifScanner walks the If grammar of RFC 4918 section 10.4 one token at a time.
struct ifScanner {
    std::string_view s;
    std::size_t pos = 0;

    void skip() {
        while (pos < s.size() && isLWS(s[pos])) pos++;
    }
    bool at(char c) {
        skip();
        return pos < s.size() && s[pos] == c;
    }
    // angle reads "<...>" without white space inside; empty on a syntax error.
    std::string angle() {
        if (!at('<')) return {};
        auto end = s.find('>', pos + 1);
        if (end == std::string_view::npos || end == pos + 1) return {};
        auto inner = s.substr(pos + 1, end - pos - 1);
        for (char c : inner)
            if (isLWS(c) || c == '<' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
        pos = end + 1;
        return std::string(inner);
    }
    // etag reads "[" entity-tag "]" (RFC 9110 section 8.8.3); empty on a syntax error.
    std::string etag() {
        if (!at('[')) return {};
        std::size_t p = pos + 1;
        if (s.substr(p, 2) == "W/") p += 2;
        if (p >= s.size() || s[p] != '"') return {};
        auto close = s.find('"', p + 1);
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ']') return {};
        for (auto i = p + 1; i < close; i++) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x21 || c == 0x7f) return {};
        }
        auto tag = std::string(s.substr(pos + 1, close + 1 - (pos + 1)));
        pos = close + 2;
        return tag;
    }
};

bool validStateToken(std::string_view t) {
    // absolute-URI: a scheme, then ":" (RFC 3986 section 4.3).
    auto colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(t[0])) return false;
    for (std::size_t i = 1; i < colon; i++) {
        char c = t[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

result<ifList> parseList(ifScanner& sc) {
    ifList list;
    if (!sc.at('(')) return {{}, errInvalid};
    sc.pos++;
    for (;;) {
        if (sc.at(')')) break;
        Condition c;
        if (sc.pos + 3 <= sc.s.size() && text::equalASCIIFold(sc.s.substr(sc.pos, 3), "not")) {
            c.Not = true;
            sc.pos += 3;
        }
        if (sc.at('<')) {
            c.Token = sc.angle();
            if (c.Token.empty() || !validStateToken(c.Token)) return {{}, errInvalid};
        } else if (sc.at('[')) {
            c.ETag = sc.etag();
            if (c.ETag.empty()) return {{}, errInvalid};
        } else {
            return {{}, errInvalid};
        }
        list.conditions.push_back(std::move(c));
    }
    sc.pos++;
    if (list.conditions.empty()) return {{}, errInvalid};
    return {std::move(list), {}};
}

}  // namespace

std::unique_ptr<LockSystem> newMemLS() { return std::make_unique<memLS>(); }

result<std::vector<ifList>> parseIf(std::string_view header) {
    ifScanner sc{header};
    std::vector<ifList> lists;
    bool tagged = sc.at('<');
    std::string tag;
    for (;;) {
        sc.skip();
        if (sc.pos >= header.size()) break;
        if (sc.at('<')) {
            if (!tagged) return {{}, errInvalid};
            tag = sc.angle();
            if (tag.empty()) return {{}, errInvalid};
            if (!sc.at('(')) return {{}, errInvalid};   // a tag needs at least one list
            continue;
        }
        auto [list, err] = parseList(sc);
        if (err) return {{}, err};
        list.resourceTag = tag;
        lists.push_back(std::move(list));
    }
    if (lists.empty()) return {{}, errInvalid};
    return {std::move(lists), {}};
}

result<int> parseDepth(std::string_view header, int fallback) {
    auto v = trimLWS(header);
    if (v.empty()) return {fallback, {}};
    if (v == "0") return {0, {}};
    if (v == "1") return {1, {}};
    if (text::equalASCIIFold(v, "infinity")) return {-1, {}};
    return {0, errInvalid};
}

result<std::chrono::nanoseconds> parseTimeout(std::string_view header, std::chrono::nanoseconds fallback) {
    if (trimLWS(header).empty()) return {fallback, {}};
    // RFC 4918 section 10.7 caps a timeout at 2^32-1 seconds.
    constexpr std::int64_t maxSeconds = 4294967295;
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = trimLWS(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (text::equalASCIIFold(item, "infinite")) return {std::chrono::nanoseconds(-1), {}};
        if (item.size() <= 7 || !text::equalASCIIFold(item.substr(0, 7), "second-")) continue;
        auto digits = item.substr(7);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::int64_t n = 0;
        for (char c : digits) {
            n = n * 10 + (c - '0');
            if (n > maxSeconds) {
                n = maxSeconds;
                break;
            }
        }
        return {std::chrono::seconds(n), {}};
    }
    return {{}, errInvalid};
}

}  // namespace tolvo::webdav
