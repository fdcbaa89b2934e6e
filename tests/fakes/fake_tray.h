#pragma once
// A recording tray: keeps the icon's image, tooltip and menu, and every image and tooltip it was
// given in order; tests click the icon or choose menu items through it. Thread-safe, so a fake
// shell may run posted jobs on any thread.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace qvn::fakes {

class FakeTray final : public Tray {
public:
    // Set to make create (or set_menu) fail with this text.
    std::optional<std::string> create_error;
    std::optional<std::string> menu_error;
    // Called after `remove` took the icon away (without the fake's lock held).
    std::function<void()> on_remove;

    std::optional<std::string> create(const std::string& id, const std::optional<RgbaImage>& image,
                                      const TrayMenu& menu, TrayHandlers handlers) override {
        std::lock_guard lock(mu_);
        if (create_error) {
            return create_error;
        }
        id_ = id;
        image_ = image;
        menu_ = menu;
        handlers_ = std::move(handlers);
        if (image) {
            images_.push_back(*image);
        }
        return std::nullopt;
    }
    bool exists(const std::string& id) const override {
        std::lock_guard lock(mu_);
        return id_ && *id_ == id;
    }
    void set_image(const std::string& id, const RgbaImage& image) override {
        std::lock_guard lock(mu_);
        if (id_ && *id_ == id) {
            image_ = image;
            images_.push_back(image);
        }
    }
    void set_tooltip(const std::string& id, const std::string& text) override {
        std::lock_guard lock(mu_);
        if (id_ && *id_ == id) {
            tooltip_ = text;
            tooltips_.push_back(text);
        }
    }
    std::optional<std::string> set_menu(const std::string& id, const TrayMenu& menu) override {
        std::lock_guard lock(mu_);
        if (menu_error) {
            return menu_error;
        }
        if (id_ && *id_ == id) {
            menu_ = menu;
            ++menus_set_;
        }
        return std::nullopt;
    }
    void remove(const std::string& id) override {
        {
            std::lock_guard lock(mu_);
            if (!id_ || *id_ != id) return;
            id_.reset();
        }
        if (on_remove) on_remove();
    }

    // What the icon shows now.
    std::optional<RgbaImage> image() const { std::lock_guard lock(mu_); return image_; }
    std::optional<std::string> tooltip() const { std::lock_guard lock(mu_); return tooltip_; }
    TrayMenu menu() const { std::lock_guard lock(mu_); return menu_; }
    // Every image and tooltip set so far, the creation image first.
    std::vector<RgbaImage> images() const { std::lock_guard lock(mu_); return images_; }
    std::vector<std::string> tooltips() const { std::lock_guard lock(mu_); return tooltips_; }
    int menus_set() const { std::lock_guard lock(mu_); return menus_set_; }

    // The user's actions. Handlers run without the fake's lock held.
    void click() {
        TrayHandlers h;
        { std::lock_guard lock(mu_); h = handlers_; }
        if (h.on_activate) h.on_activate();
    }
    void choose(const std::string& item_id) {
        TrayHandlers h;
        { std::lock_guard lock(mu_); h = handlers_; }
        if (h.on_menu_item) h.on_menu_item(item_id);
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> id_;
    std::optional<RgbaImage> image_;
    std::optional<std::string> tooltip_;
    TrayMenu menu_;
    TrayHandlers handlers_;
    std::vector<RgbaImage> images_;
    std::vector<std::string> tooltips_;
    int menus_set_ = 0;
};

} // namespace qvn::fakes
