#pragma once
// A hotkey grabber in memory: combinations listed in `held_elsewhere` behave as grabbed by
// another program, those in `unsupported` as keys the system cannot grab. Tests press
// registered combinations through it. Thread-safe.
#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/hotkeys.h"

namespace qvn::fakes {

class FakeHotkeys final : public HotkeyGrabber {
public:
    void set_press_handler(std::function<void(const HotkeyChord&)> handler) override {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
    }
    HotkeyRegistration register_hotkey(const HotkeyChord& chord) override {
        std::lock_guard lock(mu_);
        ++register_calls_;
        if (contains(unsupported, chord)) {
            return HotkeyRegistration::Failed;
        }
        if (contains(held_elsewhere, chord) || contains(registered_, chord)) {
            return HotkeyRegistration::HeldByAnotherApp;
        }
        registered_.push_back(chord);
        return HotkeyRegistration::Registered;
    }
    void unregister_all() override {
        std::lock_guard lock(mu_);
        ++unregister_calls_;
        registered_.clear();
    }

    // Presses a combination: the handler sees it only when it is registered here.
    bool press(const HotkeyChord& chord) {
        std::function<void(const HotkeyChord&)> h;
        {
            std::lock_guard lock(mu_);
            if (!contains(registered_, chord)) {
                return false;
            }
            h = handler_;
        }
        if (h) h(chord);
        return true;
    }

    std::vector<HotkeyChord> registered() const { std::lock_guard lock(mu_); return registered_; }
    int register_calls() const { std::lock_guard lock(mu_); return register_calls_; }
    int unregister_calls() const { std::lock_guard lock(mu_); return unregister_calls_; }

    // Set up before the code under test runs.
    std::vector<HotkeyChord> held_elsewhere;
    std::vector<HotkeyChord> unsupported;

private:
    static bool contains(const std::vector<HotkeyChord>& list, const HotkeyChord& chord) {
        return std::find(list.begin(), list.end(), chord) != list.end();
    }

    mutable std::mutex mu_;
    std::function<void(const HotkeyChord&)> handler_;
    std::vector<HotkeyChord> registered_;
    int register_calls_ = 0;
    int unregister_calls_ = 0;
};

} // namespace qvn::fakes
