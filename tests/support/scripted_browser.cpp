/*
 * Fetches addresses the way a browser would and keeps what each walk saw. browse makes one libcurl
 * request per hop with automatic redirects off, reads each redirect target itself and loops, so
 * every hop lands in the chain. ScriptedBrowser::open records the address under mu_ and, in follow
 * mode, starts a thread that runs the hook, then browse, then stores the visit. changed_ is
 * notified after each recorded address and each stored visit; wait_opened and wait_visits sleep on
 * it. The destructor joins every walk thread before the object goes away.
 */
#include "support/scripted_browser.h"

#include <curl/curl.h>

namespace qvn::testing {

namespace {

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA; returning size
// * count tells libcurl the whole chunk was taken, and any other count would abort the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

} // namespace

BrowserVisit browse(const std::string& address) {
    BrowserVisit visit;
    visit.opened = address;
    std::string next = address;
    // Ends after 20 hops or once a reply is not a 3xx with a target; e.g. a 302 to /callback
    // followed by a 200 gives a chain of two and status 200.
    for (int hop = 0; hop < 20 && !next.empty(); ++hop) {
        visit.chain.push_back(next);
        CURL* easy = curl_easy_init();
        if (easy == nullptr) break;
        std::string body;
        curl_easy_setopt(easy, CURLOPT_URL, next.c_str());
        // NOSIGNAL is needed because walks run on their own threads; an empty PROXY turns off any
        // proxy, including one set in the environment; redirects are followed by the loop instead
        // of by libcurl, so each hop is recorded.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(easy);
        long status = 0;
        char* redirect = nullptr;
        std::string target;
        // On a failed transfer status stays 0 and target stays empty, so the loop stops and the
        // visit reports 0.
        if (code == CURLE_OK) {
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
                target = redirect;
            }
        }
        curl_easy_cleanup(easy);
        visit.status = status;
        visit.body = std::move(body);
        // A 3xx reply without a Location gives an empty target, which also ends the walk.
        next = (status >= 300 && status < 400) ? target : std::string();
    }
    return visit;
}

// Moves the threads out under the lock and joins them without it, because each walk takes mu_ to
// store its visit; joining while holding mu_ would deadlock.
ScriptedBrowser::~ScriptedBrowser() {
    std::vector<std::thread> walks;
    {
        std::lock_guard lock(mu_);
        walks.swap(walks_);
    }
    for (auto& walk : walks) walk.join();
}

// refuse returns false and records nothing; record_only records and returns true; follow also
// starts a walk. The hook is copied at this call, so a later set_before_walk leaves walks already
// started unchanged.
bool ScriptedBrowser::open(const std::string& address) {
    std::lock_guard lock(mu_);
    if (mode_ == Mode::refuse) return false;
    opened_.push_back(address);
    changed_.notify_all();
    if (mode_ == Mode::record_only) return true;
    walks_.emplace_back([this, address, hook = before_walk_] {
        if (hook) hook(address);
        BrowserVisit visit = browse(address);
        std::lock_guard done(mu_);
        visits_.push_back(std::move(visit));
        changed_.notify_all();
    });
    return true;
}

void ScriptedBrowser::set_mode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
}

void ScriptedBrowser::set_before_walk(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    before_walk_ = std::move(hook);
}

std::vector<std::string> ScriptedBrowser::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

std::vector<BrowserVisit> ScriptedBrowser::visits() const {
    std::lock_guard lock(mu_);
    return visits_;
}

// count is the total so far, not new arrivals; false means the timeout passed with the predicate
// still false.
bool ScriptedBrowser::wait_opened(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return opened_.size() >= count; });
}

bool ScriptedBrowser::wait_visits(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return visits_.size() >= count; });
}

} // namespace qvn::testing
