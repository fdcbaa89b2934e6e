// What is left of a secret in the memory the program gives back. This binary replaces operator
// new and delete: every block is zeroed when it is handed out, and while a check is armed on the
// test's thread, each block freed is searched for a marker before it goes back to malloc. So a
// freed block holds the marker only when the program wrote it there and did not wipe it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "account.h"
#include "account/sign_in.h"
#include "account/vault.h"
#include "platform/loopback.h"
#include "support/test_app.h"

namespace {

thread_local std::string_view watched_marker;
thread_local std::size_t blocks_with_marker = 0;

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    std::memset(block, 0, malloc_usable_size(block));
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr && !watched_marker.empty() &&
        memmem(block, malloc_usable_size(block), watched_marker.data(), watched_marker.size()) != nullptr) {
        ++blocks_with_marker;
    }
    std::free(block);
}

// Counts, while it lives, the blocks freed on this thread that still hold the marker.
class FreedBlockWatch {
public:
    explicit FreedBlockWatch(std::string_view marker) {
        blocks_with_marker = 0;
        watched_marker = marker;
    }
    ~FreedBlockWatch() { watched_marker = {}; }
    FreedBlockWatch(const FreedBlockWatch&) = delete;
    FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;
    std::size_t found() const { return blocks_with_marker; }
};

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace qvn {
namespace {

using namespace std::chrono_literals;

TEST(FreedMemory, TheWatchSeesATextFreedUnwiped) {
    const std::string marker = "marker-4f0c2a9e71d8";
    std::string kept = "before " + marker + " after";
    std::string wiped = kept;
    std::size_t found = 0;
    {
        FreedBlockWatch watch(marker);
        wipe_text(wiped);
        {
            const std::string gone = std::move(kept);
            const std::string gone_wiped = std::move(wiped);
        }
        found = watch.found();
    }
    EXPECT_EQ(found, 1u);
}

TEST(FreedMemory, TheSessionFileTextLeavesNoTokenBehind) {
    const std::string marker = "tok-8d21c6f05e3b";
    Session session;
    session.user_id = "user-1";
    session.email = "ada@example.com";
    session.name = "Ada";
    session.avatar = "https://pictures.example/ada.png";
    session.access_token = "access-" + marker + "-0123456789";
    session.refresh_token = "refresh-" + marker + "-0123456789";
    session.expires_at = 1'750'003'600;
    std::size_t found = 0;
    bool written = false;
    {
        FreedBlockWatch watch(marker);
        {
            const SecureBuffer text = session_json(session);
            written = text.view().find(marker) != std::string_view::npos;
        }
        found = watch.found();
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(found, 0u);
}

TEST(FreedMemory, TheSignInCallbackLeavesNoCodeBehind) {
    // Bytes that are not UTF-8 make the decoded request longer than the one read.
    const std::string marker = "code-3a7be1904c6d";
    testing::TestApp t;
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener);
    auto client = connect_loopback(listener->port(), 2s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_all("GET /callback?state=\xff\xfe\xfd&code=" + marker + " HTTP/1.1\r\n\r\n"));
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.connection);
    std::size_t found = 0;
    LoopbackVisit::Kind kind = LoopbackVisit::Kind::other;
    bool kept = false;
    {
        FreedBlockWatch watch(marker);
        {
            const LoopbackVisit visit = serve_loopback_request(t.app, std::move(accepted.connection), 53682);
            kind = visit.kind;
            kept = visit.code.view() == marker;
        }
        found = watch.found();
    }
    EXPECT_EQ(kind, LoopbackVisit::Kind::code);
    EXPECT_TRUE(kept);
    EXPECT_EQ(found, 0u);
}

} // namespace
} // namespace qvn
