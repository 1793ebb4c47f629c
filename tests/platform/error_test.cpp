#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(errors, wrappingKeepsKindIdentityAndText) {
    auto sentinel = newError("media changed");
    auto wrapped = wrapError("could not analyze", wrapError("could not read", sentinel));
    EXPECT_EQ(wrapped.text(), "could not analyze: could not read: media changed");
    EXPECT_TRUE(wrapped.is(sentinel));
    EXPECT_FALSE(sentinel.is(wrapped));
    EXPECT_FALSE(wrapped.is(newError("media changed")));   // identity, not text
    auto missing = wrapError("could not open", sysError("open", "a/b", ENOENT));
    EXPECT_EQ(missing.kind(), errKind::notExist);
    EXPECT_TRUE(missing.is(errNotExist));
    EXPECT_FALSE(missing.is(errExist));
    EXPECT_EQ(errnoOf(missing), ENOENT);
    EXPECT_FALSE(wrapError("x", error()));
}

TEST(errors, errnoBecomesKind) {
    struct { int errnum; errKind want; } cases[] = {
        {ENOENT, errKind::notExist}, {EEXIST, errKind::exist}, {ENOTEMPTY, errKind::exist},
        {EACCES, errKind::permission}, {EPERM, errKind::permission}, {ENOTDIR, errKind::other},
        {EINVAL, errKind::other}, {EMFILE, errKind::exhausted}, {ENFILE, errKind::exhausted},
        {ENOMEM, errKind::exhausted}, {ENOBUFS, errKind::exhausted}, {EIO, errKind::io},
        {ENOSPC, errKind::full}, {EDQUOT, errKind::full},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.errnum);
        EXPECT_EQ(sysError("stat", "x", tc.errnum).kind(), tc.want);
    }
    EXPECT_EQ(sysError("stat", "x", ENOENT).text(), "stat x: No such file or directory");
}

}  // namespace
}  // namespace tolvo
