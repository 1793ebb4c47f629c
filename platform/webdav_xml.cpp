// Request bodies of PROPFIND, PROPPATCH and LOCK (RFC 4918 section 14), read with
// expat into a small bounded tree, and the escaping used by the replies.
#include "platform/webdav_internal.h"

#include <expat.h>

#include <set>

namespace tolvo::webdav {

namespace {

constexpr std::string_view davNS = "DAV:";
constexpr std::string_view xmlNS = "http://www.w3.org/XML/1998/namespace";

struct node {
    std::string space;
    std::string local;
    std::string lang;   // own xml:lang
    bool hasLang = false;
    std::vector<std::pair<std::string, std::string>> decls;   // prefix ("" default) to URI
    std::set<std::string> used;                                // prefixes used in the subtree
    std::size_t nameEnd = 0;   // byte after the element name in its start tag
    std::size_t contentStart = 0;
    std::size_t contentEnd = 0;
    int parent = -1;
    std::vector<int> children;
};

struct tree {
    std::string_view text;
    std::vector<node> nodes;
    int root = -1;
};

struct builder {
    XML_Parser p = nullptr;
    tree t;
    int cur = -1;
    int depth = 0;
    bool refused = false;
    std::vector<std::pair<std::string, std::string>> pending;   // declarations of the next element

    void stop() {
        refused = true;
        XML_StopParser(p, XML_FALSE);
    }
};

// splitName takes an expat triplet "uri local prefix"; parts missing from the right
// mean no prefix, then no namespace.
void splitName(std::string_view n, std::string& space, std::string& local, std::string& prefix, bool& hasNS) {
    auto a = n.find(' ');
    hasNS = a != std::string_view::npos;
    if (!hasNS) {
        local = n;
        return;
    }
    space = n.substr(0, a);
    auto rest = n.substr(a + 1);
    auto b = rest.find(' ');
    local = rest.substr(0, b);
    if (b != std::string_view::npos) prefix = rest.substr(b + 1);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& b = *static_cast<builder*>(data);
    if (++b.depth > maxXMLDepth) return b.stop();
    node n;
    std::string prefix;
    bool hasNS = false;
    splitName(name, n.space, n.local, prefix, hasNS);
    if (hasNS) n.used.insert(prefix);
    for (auto a = attrs; *a; a += 2) {
        std::string sp, lo, pre;
        bool ns = false;
        splitName(a[0], sp, lo, pre, ns);
        if (sp == xmlNS && lo == "lang") {
            n.lang = a[1];
            n.hasLang = true;
        } else if (!pre.empty() && pre != "xml") {
            n.used.insert(pre);
        }
    }
    auto idx = std::size_t(XML_GetCurrentByteIndex(b.p));
    auto count = std::size_t(XML_GetCurrentByteCount(b.p));
    n.contentStart = idx + count;
    auto pos = idx + 1;
    while (pos < b.t.text.size() && std::string_view(" \t\r\n/>").find(b.t.text[pos]) == std::string_view::npos) pos++;
    n.nameEnd = pos;
    n.decls = std::move(b.pending);
    b.pending.clear();
    n.parent = b.cur;
    int id = int(b.t.nodes.size());
    b.t.nodes.push_back(std::move(n));
    if (b.cur >= 0) b.t.nodes[std::size_t(b.cur)].children.push_back(id);
    else b.t.root = id;
    b.cur = id;
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& b = *static_cast<builder*>(data);
    b.depth--;
    auto& n = b.t.nodes[std::size_t(b.cur)];
    auto idx = std::size_t(XML_GetCurrentByteIndex(b.p));
    n.contentEnd = XML_GetCurrentByteCount(b.p) == 0 ? n.contentStart : idx;
    int parent = n.parent;
    if (parent >= 0) {
        auto& up = b.t.nodes[std::size_t(parent)];
        up.used.insert(n.used.begin(), n.used.end());
    }
    b.cur = parent;
}

void XMLCALL onNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto& b = *static_cast<builder*>(data);
    b.pending.emplace_back(prefix ? prefix : "", uri ? uri : "");
}

// A DOCTYPE could declare entities; WebDAV bodies never need one (and refusing it
// rules out entity expansion attacks altogether).
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<builder*>(data)->stop();
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
    static_cast<builder*>(data)->stop();
}

result<tree> parseTree(std::string_view body) {
    if (body.size() > std::size_t(std::numeric_limits<int>::max())) return {{}, errInvalid};
    builder b;
    b.t.text = body;
    // Values are sliced from the body by byte offset, so the body must be UTF-8
    // whatever its declaration says; anything else fails to parse.
    b.p = XML_ParserCreateNS("UTF-8", ' ');
    if (!b.p) return {{}, newError("webdav: out of memory for XML")};
    XML_SetReturnNSTriplet(b.p, 1);
    XML_SetUserData(b.p, &b);
    XML_SetElementHandler(b.p, onStart, onEnd);
    XML_SetNamespaceDeclHandler(b.p, onNamespace, nullptr);
    XML_SetStartDoctypeDeclHandler(b.p, onDoctype);
    XML_SetEntityDeclHandler(b.p, onEntity);
    XML_SetParamEntityParsing(b.p, XML_PARAM_ENTITY_PARSING_NEVER);
    auto status = XML_Parse(b.p, body.data(), int(body.size()), XML_TRUE);
    XML_ParserFree(b.p);
    if (status != XML_STATUS_OK || b.refused || b.t.root < 0) return {{}, errInvalid};
    return {std::move(b.t), {}};
}

bool is(const node& n, std::string_view local) { return n.space == davNS && n.local == local; }

// rawInner is the content of element id as sent, with declarations added to its
// top-level elements for the prefixes they use that an ancestor declared.
std::string rawInner(const tree& t, int id) {
    const auto& n = t.nodes[std::size_t(id)];
    std::vector<std::pair<std::string, std::string>> scope;   // nearest declaration first
    for (int a = id; a >= 0; a = t.nodes[std::size_t(a)].parent)
        for (const auto& d : t.nodes[std::size_t(a)].decls)
            if (std::none_of(scope.begin(), scope.end(), [&](const auto& s) { return s.first == d.first; }))
                scope.push_back(d);
    std::string out;
    std::size_t pos = n.contentStart;
    for (int c : n.children) {
        const auto& child = t.nodes[std::size_t(c)];
        std::string extra;
        for (const auto& binding : scope) {
            const auto& [prefix, uri] = binding;
            if (!child.used.contains(prefix)) continue;
            bool own = std::any_of(child.decls.begin(), child.decls.end(),
                                   [&](const auto& d) { return d.first == binding.first; });
            if (own) continue;
            extra += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
            extra += xmlEscape(uri) + "\"";
        }
        if (extra.empty()) continue;
        out.append(t.text.substr(pos, child.nameEnd - pos));
        out += extra;
        pos = child.nameEnd;
    }
    out.append(t.text.substr(pos, n.contentEnd - pos));
    return out;
}

std::string langOf(const tree& t, int id) {
    for (int a = id; a >= 0; a = t.nodes[std::size_t(a)].parent)
        if (t.nodes[std::size_t(a)].hasLang) return t.nodes[std::size_t(a)].lang;
    return {};
}

std::vector<XMLName> namesIn(const tree& t, const node& n) {
    std::vector<XMLName> out;
    for (int c : n.children) out.push_back({t.nodes[std::size_t(c)].space, t.nodes[std::size_t(c)].local});
    return out;
}

}  // namespace

result<propfindBody> parsePropfind(std::string_view body) {
    propfindBody out;
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        out.allprop = true;
        return {out, {}};
    }
    auto [t, err] = parseTree(body);
    if (err) return {{}, err};
    const auto& root = t.nodes[std::size_t(t.root)];
    if (!is(root, "propfind")) return {{}, errInvalid};
    int kinds = 0;
    for (int c : root.children) {
        const auto& n = t.nodes[std::size_t(c)];
        if (is(n, "allprop")) {
            out.allprop = true;
            kinds++;
        } else if (is(n, "propname")) {
            out.propname = true;
            kinds++;
        } else if (is(n, "prop")) {
            auto names = namesIn(t, n);
            out.props.insert(out.props.end(), names.begin(), names.end());
            kinds++;
        } else if (is(n, "include")) {
            auto names = namesIn(t, n);
            out.include.insert(out.include.end(), names.begin(), names.end());
        }
    }
    if (kinds != 1 || (!out.include.empty() && !out.allprop)) return {{}, errInvalid};
    return {std::move(out), {}};
}

result<std::vector<Proppatch>> parseProppatch(std::string_view body) {
    auto [t, err] = parseTree(body);
    if (err) return {{}, err};
    const auto& root = t.nodes[std::size_t(t.root)];
    if (!is(root, "propertyupdate")) return {{}, errInvalid};
    std::vector<Proppatch> out;
    for (int c : root.children) {
        const auto& op = t.nodes[std::size_t(c)];
        bool remove = is(op, "remove");
        if (!remove && !is(op, "set")) continue;
        Proppatch patch{remove, {}};
        for (int pc : op.children) {
            if (!is(t.nodes[std::size_t(pc)], "prop")) continue;
            for (int prop : t.nodes[std::size_t(pc)].children) {
                const auto& pn = t.nodes[std::size_t(prop)];
                Property p{{pn.space, pn.local}, langOf(t, prop), {}};
                if (!remove) p.InnerXML = rawInner(t, prop);
                patch.Props.push_back(std::move(p));
            }
        }
        if (patch.Props.empty()) return {{}, errInvalid};
        out.push_back(std::move(patch));
    }
    if (out.empty()) return {{}, errInvalid};
    return {std::move(out), {}};
}

result<lockInfo> parseLockInfo(std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {{}, errEOF};
    auto [t, err] = parseTree(body);
    if (err) return {{}, err};
    const auto& root = t.nodes[std::size_t(t.root)];
    if (!is(root, "lockinfo")) return {{}, errInvalid};
    lockInfo out;
    bool scope = false, write = false;
    for (int c : root.children) {
        const auto& n = t.nodes[std::size_t(c)];
        if (is(n, "lockscope")) {
            for (int s : n.children) {
                const auto& k = t.nodes[std::size_t(s)];
                if (is(k, "exclusive") || is(k, "shared")) {
                    if (scope) return {{}, errInvalid};
                    scope = true;
                    out.shared = is(k, "shared");
                }
            }
        } else if (is(n, "locktype")) {
            for (int s : n.children) write = write || is(t.nodes[std::size_t(s)], "write");
        } else if (is(n, "owner")) {
            out.ownerXML = rawInner(t, c);
        }
    }
    if (!scope || !write) return {{}, errInvalid};
    return {std::move(out), {}};
}

void appendXMLEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendXMLEscaped(out, text);
    return out;
}

namespace {

// appendPropTag writes a property element's qualified name: "D:" for DAV:, a prefix of
// our own for any other namespace, none for the empty namespace.
void appendPropTag(std::string& out, const XMLName& name) {
    if (name.Space == davNS) out += "D:";
    else if (!name.Space.empty()) out += "P:";
    out += name.Local;
}

}  // namespace

void writeProp(std::string& out, const XMLName& name, std::string_view lang, std::string_view innerXML,
               bool nameOnly) {
    out += '<';
    appendPropTag(out, name);
    if (name.Space.empty()) {
        out += " xmlns=\"\"";
    } else if (name.Space != davNS) {
        // A prefix of our own: the value's top-level elements carry their own
        // declarations, so none of them depends on it.
        out += " xmlns:P=\"";
        appendXMLEscaped(out, name.Space);
        out += '"';
    }
    if (!nameOnly && !lang.empty()) {
        out += " xml:lang=\"";
        appendXMLEscaped(out, lang);
        out += '"';
    }
    if (nameOnly || innerXML.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    out += innerXML;
    out += "</";
    appendPropTag(out, name);
    out += '>';
}

void writeProp(std::string& out, const propValue& p, bool nameOnly) {
    writeProp(out, p.name, p.lang, p.innerXML, nameOnly);
}

}  // namespace tolvo::webdav
