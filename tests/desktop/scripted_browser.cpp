// A stand-in web browser for the desktop tests, registered as the desktop's default handler of
// http and https: it walks the address it is given with libcurl, following every redirect, and
// appends the walk as one JSON line to $QVN_BROWSER_LOG.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/scripted_browser.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const auto visit = qvn::testing::browse(argv[1]);
    if (const char* log = std::getenv("QVN_BROWSER_LOG"); log && *log) {
        std::ofstream out(log, std::ios::app);
        out << nlohmann::json{{"opened", visit.opened}, {"chain", visit.chain}, {"status", visit.status},
                              {"body", visit.body}}
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
    }
    return visit.status == 0 ? 1 : 0;
}
