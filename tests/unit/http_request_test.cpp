// A request's texts (keys, tokens, bodies that hold them) are overwritten when it goes. A short
// text lives inside the request object itself, so a test can look at where it was.
#include <gtest/gtest.h>

#include <new>
#include <string_view>

#include "http.h"

namespace qvn {
namespace {

TEST(HttpRequest, ItsBodyIsOverwrittenWhenItGoes) {
    constexpr std::string_view secret = "code=42x";
    auto holds_secret = [&](const unsigned char* storage) {
        const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof(HttpRequest));
        return bytes.find(secret.substr(1)) != std::string_view::npos;
    };

    alignas(HttpRequest) unsigned char destroyed[sizeof(HttpRequest)];
    auto* request = new (destroyed) HttpRequest(HttpRequest::post("http://127.0.0.1/token", std::string(secret)));
    ASSERT_TRUE(holds_secret(destroyed)); // the body is short enough to live inline
    request->~HttpRequest();
    EXPECT_FALSE(holds_secret(destroyed));

    // Moving a short text copies it and leaves the old bytes where they were.
    alignas(HttpRequest) unsigned char moved_from[sizeof(HttpRequest)];
    request = new (moved_from) HttpRequest(HttpRequest::post("http://127.0.0.1/token", std::string(secret)));
    {
        const HttpRequest moved(std::move(*request));
        EXPECT_EQ(moved.body, secret);
    }
    request->~HttpRequest();
    EXPECT_FALSE(holds_secret(moved_from));
}

} // namespace
} // namespace qvn
