#pragma once
// A stand-in for the user's web browser: each address the program opens is fetched on a thread
// of its own with libcurl, following every redirect (no proxy), as a browser would walk the
// sign-in: backend authorisation page -> loopback /callback -> website /connect -> /handoff.
// It can also refuse to open (as when no browser starts) or only record the address.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.h"

namespace qvn::testing {

// One walk of the browser: the addresses it fetched in order and the final answer.
struct BrowserVisit {
    std::string opened;
    std::vector<std::string> chain; // every address requested, the opened one first
    long status = 0;                // of the last reply; 0 when the last request failed
    std::string body;
};

// Fetches `address` and follows its redirects (at most 20); the visit records each hop.
BrowserVisit browse(const std::string& address);

class ScriptedBrowser final : public Browser {
public:
    enum class Mode {
        follow,      // fetch the address and follow the redirects
        record_only, // only note the address (the test plays the browser)
        refuse,      // report that no browser could be started
    };

    ScriptedBrowser() = default;
    explicit ScriptedBrowser(Mode mode) : mode_(mode) {}
    ~ScriptedBrowser() override;

    bool open(const std::string& address) override;

    void set_mode(Mode mode);
    // Runs before each walk starts (on the walk's thread), e.g. to delay it.
    void set_before_walk(std::function<void(const std::string&)> hook);

    std::vector<std::string> opened() const;
    std::vector<BrowserVisit> visits() const;
    // Waits until `count` addresses were opened, or walks ended.
    bool wait_opened(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool wait_visits(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Mode mode_ = Mode::follow;
    std::function<void(const std::string&)> before_walk_;
    std::vector<std::string> opened_;
    std::vector<BrowserVisit> visits_;
    std::vector<std::thread> walks_;
};

} // namespace qvn::testing
