#pragma once
// Errors are values returned beside results; nothing here throws.

#include <memory>
#include <string>
#include <string_view>

namespace tolvo {

// errKind is what callers tell apart; wrapping keeps the kind of the cause. The last
// three are the server's own trouble, never a fact about a file: descriptors or memory
// exhausted, an input/output error of the device, a full disk or quota.
enum class errKind { other, notExist, exist, permission, invalid, exhausted, io, full };

// error is empty on success. Copies share identity, so a sentinel compared with
// is() matches every copy and every error that wraps it.
class error {
public:
    error() = default;
    explicit operator bool() const { return node != nullptr; }
    std::string_view text() const;
    errKind kind() const;
    // is reports whether target is this error or one it wraps. A target that is one of
    // the four kind sentinels (errNotExist, ...) matches any error of that kind.
    bool is(const error& target) const;

    struct impl;
    explicit error(std::shared_ptr<const impl> n) : node(std::move(n)) {}

private:
    friend int errnoOf(const error& err);
    friend error wrapError(std::string what, const error& cause);
    friend error ownStep(const error& err);
    std::shared_ptr<const impl> node;
};

error newError(std::string text, errKind kind = errKind::other);
// wrapError returns "what: <cause text>" with the kind of cause; an empty cause stays empty.
error wrapError(std::string what, const error& cause);
// sysError turns an errno into an error "op path: strerror" of the matching kind; it is
// the one place where errno values become kinds.
error sysError(std::string_view op, std::string_view path, int errnum);
// ownStep marks err as the failure of a step the server takes for itself (an intent
// record, a flush) rather than of what a client asked for: its kind becomes io unless
// it already is the server's own trouble. Text, errno and identity stay.
error ownStep(const error& err);
// errnoOf returns the errno that sysError recorded, or 0.
int errnoOf(const error& err);

template <class T>
struct result {
    T value{};
    error err;
};

inline const error errNotExist = newError("file does not exist", errKind::notExist);
inline const error errExist = newError("file already exists", errKind::exist);
inline const error errPermission = newError("permission denied", errKind::permission);
inline const error errInvalid = newError("invalid argument", errKind::invalid);
// errEOF marks the regular end of a stream or a directory listing.
inline const error errEOF = newError("EOF");

}  // namespace tolvo
