/*
 * Tests the tray pictures and busy-animation frames embedded in the program. Each must decode to a
 * distinct 64×64 RGBA image, frame numbers must wrap around, and broken or cut-short PNG bytes
 * must not decode.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "icons.h"

namespace qvn {
namespace {

TEST(Icons, EveryTrayPictureIsEmbeddedAsA64PixelRgbaPng) {
    std::vector<std::span<const std::uint8_t>> pngs = {
        tray_picture_png(TrayPicture::Idle), tray_picture_png(TrayPicture::Done),
        tray_picture_png(TrayPicture::Error)};
    for (int i = 0; i < kBusyFrameCount; ++i) {
        pngs.push_back(busy_frame_png(i));
    }
    std::set<std::uint64_t> distinct;  // a digest of each picture's pixels
    for (const auto& png : pngs) {
        const auto image = decode_png_rgba(png);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 64u);
        EXPECT_EQ(image->height, 64u);
        EXPECT_EQ(image->pixels.size(), 64u * 64u * 4u);
        // Each byte is mixed in by xor then multiply. Pictures with identical pixels give the same
        // digest and shrink the set below the picture count.
        std::uint64_t digest = 1469598103934665603ull;
        for (std::uint8_t byte : image->pixels) {
            digest = (digest ^ byte) * 1099511628211ull;
        }
        distinct.insert(digest);
    }
    EXPECT_EQ(distinct.size(), pngs.size()) << "each picture and frame differs from the others";
}

TEST(Icons, BusyFramesWrapAroundAndUnknownNamesAreEmpty) {
    // Comparing data() shows that wrapped indices return the very same embedded bytes: 12 wraps to
    // frame 0 and -1 to frame 11.
    EXPECT_EQ(busy_frame_png(12).data(), busy_frame_png(0).data());
    EXPECT_EQ(busy_frame_png(-1).data(), busy_frame_png(11).data());
    EXPECT_TRUE(embedded_icon("no-such-icon").empty());
}

TEST(Icons, BytesThatAreNoPngDoNotDecode) {
    // Starts like a PNG signature but stops short, so matching only the first bytes is not enough
    // to be accepted.
    const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(decode_png_rgba(junk));
    EXPECT_FALSE(decode_png_rgba({}));
    const auto idle = tray_picture_png(TrayPicture::Idle);
    EXPECT_FALSE(decode_png_rgba(idle.first(idle.size() / 2))) << "a truncated PNG";
}

} // namespace
} // namespace qvn
