// Temporary picture files: names, privacy, wiping.
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sys/resource.h>

#include "provider/temp_picture.h"
#include "support/test_app.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

TEST(TempPicture, NameIsTwelveHexDigitsAndTheSuffix) {
    EXPECT_EQ(temp_picture_name(0x1234, 0, 0, ""), "000012340000");
    EXPECT_EQ(temp_picture_name(0x00ff00ff, 0x0f0f0f00, 0xbeef, ".png"), "0ff00fffbeef.png");
    // The counter alone separates two pictures of the same instant.
    EXPECT_NE(temp_picture_name(7, 500, 1, ""), temp_picture_name(7, 500, 2, ""));
}

TEST(TempPicture, WrittenPrivatelyThenWipedAndRemoved) {
    testing::TestApp t;
    std::vector<std::uint8_t> bytes(100000, 0xab);
    auto a = write_temp_picture(t.app, bytes, "");
    auto b = write_temp_picture(t.app, bytes, ".png");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->path.parent_path(), *cache_dir(t.app));
    EXPECT_TRUE(std::regex_match(a->path.filename().string(), std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(b->path.filename().string(), std::regex("[0-9a-f]{12}\\.png")));
    EXPECT_EQ(a->size, bytes.size());
    EXPECT_EQ(fs::status(a->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(*cache_dir(t.app)).permissions() & fs::perms::all, fs::perms::owner_all);

    // Keep a second name for the file to see what the removal left in its blocks.
    fs::path witness = t.dir / "witness";
    fs::create_hard_link(a->path, witness);
    remove_temp_picture(*a);
    EXPECT_FALSE(fs::exists(a->path));
    std::ifstream in(witness, std::ios::binary);
    std::string left((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(left, std::string(bytes.size(), '\0'));
    remove_temp_picture(*b);
    EXPECT_TRUE(fs::is_empty(*cache_dir(t.app)));
}

TEST(TempPicture, APartlyWrittenPictureIsRemoved) {
    testing::TestApp t;
    std::vector<std::uint8_t> bytes(100000, 0xcd);
    // A file size limit stops the write part way (with EFBIG instead of the signal).
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small{4096, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto picture = write_temp_picture(t.app, bytes, "");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(picture);
    EXPECT_TRUE(fs::is_empty(*cache_dir(t.app)));
}

TEST(TempPicture, NoLocalFolderGivesNone) {
    testing::TestApp t;
    t.app->dirs.local.reset();
    std::vector<std::uint8_t> bytes(10, 1);
    EXPECT_EQ(cache_dir(t.app), std::nullopt);
    EXPECT_FALSE(write_temp_picture(t.app, bytes, ""));
}

} // namespace
} // namespace qvn
