#pragma once
// The web engine behind the shell's windows: one view per window that loads the app's own
// pages, carries the bridge script, hands the page's messages to the shell and runs the shell's
// event scripts. One backend per engine (webkit_engine.cpp); the shell sees only this.
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace qvn::gtk {

// Why a page load event fired.
enum class LoadPhase { Started, Finished };

class WebView {
public:
    // A message from the page and the way to answer it exactly once (a JSON text).
    using MessageHandler = std::function<void(const std::string& message,
                                              std::function<void(const std::string& reply)> respond)>;
    using LoadHandler = std::function<void(LoadPhase phase)>;

    virtual ~WebView() = default;
    // The GTK widget to put in the window; owned by the window once added.
    virtual GtkWidget* widget() = 0;
    virtual void load(const std::string& uri) = 0;
    // The address of the page the view shows now ("" before the first load).
    virtual std::string current_uri() const = 0;
    // Runs a script in the page; its result is ignored.
    virtual void run_script(const std::string& script) = 0;
    virtual void set_transparent(bool transparent) = 0;
    // Ends the page's web process; the next load starts a new one.
    virtual void end_process() = 0;
};

// What a view needs from the shell.
struct WebViewHooks {
    WebView::MessageHandler on_message;
    WebView::LoadHandler on_load;
};

class WebEngine {
public:
    virtual ~WebEngine() = default;
    // A new view. The bridge script is injected into each of its pages; navigation leaves the
    // app origin never; new windows are refused.
    virtual std::unique_ptr<WebView> create_view(WebViewHooks hooks) = 0;
};

} // namespace qvn::gtk
