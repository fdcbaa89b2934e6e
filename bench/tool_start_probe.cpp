// The AI tool of the answer benchmark. It is linked statically, so that the time from its exec to
// its first instruction holds no dynamic loading of its own (a real tool's start-up is its own
// cost, not the press's): main's first act is to read the monotonic clock. It then reads its
// input line, appends "<start ns> <input bytes>" to $QVN_PROBE_LOG and answers as Claude Code
// does.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

int main() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long started = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;

    static char chunk[1 << 16];
    unsigned long long bytes = 0;
    for (bool line_done = false; !line_done;) {
        const ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                line_done = true;
                bytes += static_cast<unsigned long long>(i);
                break;
            }
        }
        if (!line_done) bytes += static_cast<unsigned long long>(got);
    }
    if (const char* log = std::getenv("QVN_PROBE_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%lld %llu\n", started, bytes);
            std::fclose(f);
        }
    }
    std::puts(R"({"type":"result","subtype":"success","result":"C) Saturn"})");
    return 0;
}
