#pragma once
// Feedback and the rating prompt: the `Feedback` record (the result of the last send, the rating
// carried over from the prompt to the feedback form, the sending flag), its view for the pages,
// sending a rating to the backend, the check that may show the rating prompt, and the prompt
// window's creation and placement.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// Managed state object. The result notice (trouble, sent) and the draft rating have a lock each,
// never held together; sending is claimed by compare-and-exchange.
class Feedback {
public:
    Feedback() = default;
    Feedback(const Feedback&) = delete;
    Feedback& operator=(const Feedback&) = delete;

    struct Notice {
        std::optional<std::string> trouble;
        bool sent = false;
    };
    Notice notice() const;
    void set_notice(Notice notice);

    std::optional<std::uint8_t> draft_rating() const;
    void set_draft_rating(std::uint8_t rating);
    // Takes the draft rating out, leaving none.
    std::optional<std::uint8_t> take_draft_rating();

    std::atomic<bool> sending{false};

private:
    mutable std::mutex notice_mu_;
    Notice notice_;
    mutable std::mutex draft_mu_;
    std::optional<std::uint8_t> draft_;
};

Feedback& feedback_state(const AppHandle& app);

struct FeedbackCategory {
    const char* id;
    const char* label;
};
// compliment, bug, feature_request, other, in this order.
const FeedbackCategory (&feedback_categories())[4];

struct FeedbackView {
    bool available = false;
    bool signed_in = false;
    bool sending = false;
    bool sent = false;
    std::optional<std::string> trouble;
    std::optional<std::uint8_t> draft_rating;
    bool operator==(const FeedbackView&) const = default;
};

FeedbackView build_feedback_view(const AppHandle& app);
// Keys in their fixed order: available, signedIn, sending, sent, trouble, draftRating, categories.
nlohmann::ordered_json feedback_view_json(const FeedbackView& view);
// Sends the view as "qvn://feedback" to every window.
void emit_feedback(const AppHandle& app);

// Where a rating comes from: the settings window's form or the rating prompt.
inline constexpr std::string_view kFeedbackFromSettings = "settings";
inline constexpr std::string_view kFeedbackFromPrompt = "prompt";

// The messages a send can end with, besides the backend's own.
inline constexpr const char* kFeedbackSignInFirst = "Sign in first, so we know who to reply to.";
inline constexpr const char* kFeedbackTooMuch = "That is a lot of feedback for one day. Try again tomorrow.";
inline constexpr const char* kFeedbackNotSent = "That could not be sent. Try again in a moment.";

// The body of the feedback function call (keys in byte order) and of its fall-back request.
nlohmann::json feedback_request_body(std::uint8_t rating, const std::optional<std::string>& category,
                                     const std::optional<std::string>& message, std::string_view source);
nlohmann::json feedback_fallback_body(std::uint8_t rating, const std::optional<std::string>& category,
                                      const std::optional<std::string>& message, std::string_view source);

// Starts a send: nothing for a rating outside 1..5 or while a send runs; otherwise clears the
// notice, emits the view and runs `send_feedback` on a thread of its own.
void start_feedback_send(const AppHandle& app, std::uint8_t rating, std::optional<std::string> category,
                         std::optional<std::string> message, std::string_view source);

// The sending worker: the function call, the fall-back request when the call fails for another
// reason than a final answer, then the notice, the sending flag and the view. A success records
// the time as lastFeedbackRating and saves the settings.
void send_feedback(const AppHandle& app, std::uint8_t rating, const std::optional<std::string>& category,
                   const std::optional<std::string>& message, std::string_view source);

// The body of the thread that checks whether to show the rating prompt: after the nudge delay,
// it shows the prompt when a backend exists, someone is signed in, setup is done, the
// once-per-run nudge is free, no answer runs or ran in the last 10 seconds, the prompt was not
// shown in the last 30 days nor a rating sent in the last 60, and no window is in view.
void schedule_feedback_prompt(const AppHandle& app);

inline constexpr std::uint64_t kPromptQuietSeconds = 2'592'000;  // 30 days after the last prompt
inline constexpr std::uint64_t kRatingQuietSeconds = 5'184'000;  // 60 days after the last rating

// Creates the hidden rating prompt window (unless it exists) and places it.
void open_prompt_window(const AppHandle& app);
// Moves the prompt window to the lower right corner of its monitor's work area, 18 logical
// pixels in from both edges. Failures are ignored.
void place_prompt_window(const AppHandle& app);
// Asks the prompt window to close, when it exists.
void close_prompt_window(const AppHandle& app);

} // namespace qvn
