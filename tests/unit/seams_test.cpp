/*
 * Checks three small helpers against fakes: random_hex writes each random byte as two hex digits
 * (bytes 1, 2, 3 give "010203") and returns an empty string when the source fails,
 * ensure_private_dir creates nested folders with mode 0700, and unix_now_or_zero turns a negative
 * clock time into 0.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_app.h"

namespace qvn {
namespace {

TEST(Seams, RandomHexHasTwoDigitsPerByteAndFailsEmpty) {
    fakes::FakeRandom random;
    EXPECT_EQ(random_hex(random, 3), "010203");
    random.fail = true;
    EXPECT_EQ(random_hex(random, 12), "");
}

TEST(Seams, PrivateDirIsCreatedWithOwnerOnlyMode) {
    testing::TempDir tmp;
    const auto dir = tmp / "a/b/c";
    ASSERT_TRUE(ensure_private_dir(dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Seams, UnixNowClampsBefore1970) {
    fakes::FakeClock clock(-5);
    EXPECT_EQ(unix_now_or_zero(clock), 0u);
    clock.set_unix(42);
    EXPECT_EQ(unix_now_or_zero(clock), 42u);
}

} // namespace
} // namespace qvn
