#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace tolvo {

struct error::impl {
    std::string text;
    errKind kind = errKind::other;
    int errnum = 0;
    std::shared_ptr<const impl> cause;
};

std::string_view error::text() const { return node ? std::string_view(node->text) : std::string_view(); }

errKind error::kind() const { return node ? node->kind : errKind::other; }

bool error::is(const error& target) const {
    if (!target.node) return !node;
    if (!node) return false;
    for (auto n = node.get(); n; n = n->cause.get())
        if (n == target.node.get()) return true;
    // The kind sentinels stand for their kinds, as the platform's file errors do.
    for (const error* s : {&errNotExist, &errExist, &errPermission, &errInvalid})
        if (s->node == target.node) return node->kind == s->node->kind;
    return false;
}

int errnoOf(const error& err) {
    for (auto n = err.node.get(); n; n = n->cause.get())
        if (n->errnum) return n->errnum;
    return 0;
}

error newError(std::string text, errKind kind) {
    auto n = std::make_shared<error::impl>();
    n->text = std::move(text);
    n->kind = kind;
    return error(std::move(n));
}

error wrapError(std::string what, const error& cause) {
    if (!cause) return cause;
    auto n = std::make_shared<error::impl>();
    n->text = std::move(what);
    n->text += ": ";
    n->text += cause.text();
    n->kind = cause.kind();
    n->cause = cause.node;
    return error(std::move(n));
}

error ownStep(const error& err) {
    auto k = err.kind();
    if (!err || k == errKind::exhausted || k == errKind::io || k == errKind::full) return err;
    auto n = std::make_shared<error::impl>();
    n->text = err.text();
    n->kind = errKind::io;
    n->cause = err.node;
    return error(std::move(n));
}

namespace {

// Mirrors how the common file interfaces classify errno values.
errKind kindOf(int errnum) {
    switch (errnum) {
    case ENOENT: return errKind::notExist;
    case EEXIST:
    case ENOTEMPTY: return errKind::exist;
    case EACCES:
    case EPERM: return errKind::permission;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS: return errKind::exhausted;
    case EIO: return errKind::io;
    case ENOSPC:
    case EDQUOT: return errKind::full;
    default: return errKind::other;
    }
}

}  // namespace

error sysError(std::string_view op, std::string_view path, int errnum) {
    auto n = std::make_shared<error::impl>();
    n->text.append(op);
    if (!path.empty()) {
        n->text += ' ';
        n->text.append(path);
    }
    n->text += ": ";
    n->text += std::strerror(errnum);
    n->kind = kindOf(errnum);
    n->errnum = errnum;
    return error(std::move(n));
}

}  // namespace tolvo
