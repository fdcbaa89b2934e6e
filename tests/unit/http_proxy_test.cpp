/*
 * Checks how proxy_from_environment picks a proxy and its exceptions through a lookup callback,
 * here backed by a map that returns nullptr for names it lacks. The cases give this precedence:
 * ALL_PROXY, all_proxy, https variables, then HTTP_PROXY before http_proxy. An empty value counts
 * as unset. NO_PROXY wins over no_proxy, and exceptions are dropped when no proxy is set.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http.h"

namespace qvn {
namespace {

TEST(ProxyFromEnvironment, FirstSetVariableInOrderWins) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::string proxy;
        std::string no_proxy;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{{"NO_PROXY", "a.example"}}, "", ""}, // exceptions alone mean nothing
        {{{"http_proxy", "h"}, {"HTTP_PROXY", "H"}}, "H", ""},
        {{{"http_proxy", "h"}, {"https_proxy", "s"}}, "s", ""},
        {{{"HTTPS_PROXY", "S"}, {"https_proxy", "s"}, {"all_proxy", "a"}}, "a", ""},
        {{{"ALL_PROXY", "A"}, {"all_proxy", "a"}, {"HTTPS_PROXY", "S"}}, "A", ""},
        {{{"ALL_PROXY", ""}, {"http_proxy", "h"}}, "h", ""}, // set but empty counts as unset
        {{{"http_proxy", "h"}, {"NO_PROXY", "n1"}, {"no_proxy", "n2"}}, "h", "n1"},
        {{{"http_proxy", "h"}, {"no_proxy", "n2"}}, "h", "n2"},
    };
    for (const Case& c : cases) {
        // The returned pointer refers into c.env, which outlives the call.
        const auto settings = proxy_from_environment([&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(settings.proxy, c.proxy);
        EXPECT_EQ(settings.no_proxy, c.no_proxy);
    }
}

} // namespace
} // namespace qvn
