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

// A failed step of the server's own (a record, a flush) is its own trouble whatever
// its errno, and keeps the kind that already says so.
TEST(errors, ownStepIsTheServersTrouble) {
    struct { error in; errKind want; } cases[] = {
        {sysError("fsync", "d", EROFS), errKind::io}, {sysError("open", "r", ENOENT), errKind::io},
        {errPermission, errKind::io}, {sysError("fsync", "d", ENOSPC), errKind::full},
        {sysError("open", "r", EMFILE), errKind::exhausted}, {sysError("fsync", "d", EIO), errKind::io},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in.text());
        auto got = ownStep(tc.in);
        EXPECT_EQ(got.kind(), tc.want);
        EXPECT_EQ(got.text(), tc.in.text());
        EXPECT_EQ(errnoOf(got), errnoOf(tc.in));
        EXPECT_TRUE(got.is(tc.in));
        EXPECT_FALSE(got.is(errNotExist));
    }
    EXPECT_FALSE(ownStep(error()));
}

}  // namespace
}  // namespace tolvo
