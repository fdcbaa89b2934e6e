#include "platform/linux/gtk_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <thread>

#include "app_context.h"
#include "fatal.h"
#include "platform/linux/bridge_script.h"
#include "platform/posix/scoped_env.h"
#include "platform/linux/webkit_engine.h"

namespace qvn::gtk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string dump(const ordered_json& value) {
    // ensure_ascii: the text is pasted into a script, where only ASCII is certain to survive.
    return value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

std::string ok_reply(const ordered_json& value) {
    ordered_json reply;
    reply["ok"] = value;
    return dump(reply);
}

std::string err_reply(const std::string& text) {
    ordered_json reply;
    reply["err"] = text;
    return dump(reply);
}

struct Window {
    WindowConfig config;
    Shell::PageLoadHandler on_page_load;
    GtkWidget* window = nullptr;
    std::unique_ptr<WebView> view;
    int x = 0, y = 0, width = 0, height = 0;
    // A size asked for that the window system has not reported yet (logical pixels). X11 answers
    // a resize later with a configure event; until then GTK still reports the old size, and a
    // caller that reads the size right after setting it must see the one it set.
    std::optional<std::pair<int, int>> asked_size;
    bool maximized = false;
    bool iconified = false;
    // The web process is given up while the window stays hidden (`asleep`); the page is loaded
    // again (`waking`) before the window shows. Events for a waking page wait in `held`.
    guint unload_timer = 0;
    guint wake_limit = 0;
    bool asleep = false;
    bool waking = false;
    bool loading = false;
    bool show_when_awake = false;
    bool focus_when_awake = false;
    std::vector<std::string> held;

    ~Window() {
        if (unload_timer != 0) g_source_remove(unload_timer);
        if (wake_limit != 0) g_source_remove(wake_limit);
    }
};

// Events a waking page may have waiting; past this the oldest go.
constexpr std::size_t kMaxHeldEvents = 256;

GdkWindowEdge edge_from_name(const std::string& name, bool* ok) {
    static const std::map<std::string, GdkWindowEdge> edges{
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
    };
    auto it = edges.find(name);
    *ok = it != edges.end();
    return *ok ? it->second : GDK_WINDOW_EDGE_SOUTH_EAST;
}

// SIGTERM and SIGINT: the handler only notes the request and wakes the loop through a pipe; the
// loop turns it into an exit request with code 0. A stop signal sent to the whole process group
// also ends the web engine's helper processes, and the engine aborts when a helper dies while it
// starts; once a stop was asked for, such an abort ends the process with code 0 instead.
std::atomic<bool> g_stop_requested{false};
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal_raw(int) {
    g_stop_requested.store(true);
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_stop_pipe[1], &byte, 1);
}

void on_abort_signal(int sig) {
    if (g_stop_requested.load()) ::_exit(0);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_stop_handlers() {
    if (g_stop_pipe[0] >= 0 || ::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal_raw;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    struct sigaction crash {};
    crash.sa_handler = on_abort_signal;
    sigemptyset(&crash.sa_mask);
    ::sigaction(SIGTRAP, &crash, nullptr);
    ::sigaction(SIGABRT, &crash, nullptr);
}

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
public:
    explicit GtkShell(ShellOptions options)
        : options_(options), main_thread_(std::this_thread::get_id()) {
        install_stop_handlers();
    }

    void set_handlers(ShellHandlers handlers) override {
        std::lock_guard lock(handlers_mu_);
        handlers_ = std::move(handlers);
    }

    int run(std::shared_ptr<const AppContext> context) override {
        main_thread_ = std::this_thread::get_id();
        // A stop signal, also one that came before the loop, is an exit request with code 0.
        if (g_stop_pipe[0] >= 0) g_unix_fd_add(g_stop_pipe[0], G_IO_IN, on_stop_signal, this);
        if (!open_display(options_.hardware_acceleration)) {
            std::fprintf(stderr, "QVN failed to start: cannot open the display\n");
            return 1;
        }
        context_ = std::move(context);
        engine_ = make_webkit_engine(context_, kBridgeScript, options_.hardware_acceleration);
        loop_ = g_main_loop_new(nullptr, FALSE);

        if (!create_now(context_->main_window, {})) {
            std::fprintf(stderr, "QVN failed to start: the main window cannot be created\n");
            return 1;
        }
        // The setup hook runs once the loop turns, before anything posted earlier.
        g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
        g_main_loop_run(loop_);

        {
            std::lock_guard lock(queue_mu_);
            ended_ = true;
            queue_.clear();
        }
        waiters_cv_.notify_all();
        RunEvent exit{RunEventKind::Exit};
        if (auto handler = handlers().run_event) handler(exit);
        // Windows go away without events: the run is over.
        for (auto& [label, w] : windows_) {
            g_signal_handlers_disconnect_by_data(w->window, this);
            gtk_widget_destroy(w->window);
        }
        windows_.clear();
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        return exit_code_;
    }

    bool post(std::function<void()> task) override {
        std::lock_guard lock(queue_mu_);
        if (ended_) return false;
        queue_.push_back(std::move(task));
        if (!drain_scheduled_) {
            drain_scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, on_drain, this, nullptr);
        }
        return true;
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    void request_exit(std::optional<int> code) override {
        run_on_main<bool>([this, code] { exit_now(code); return true; }, false);
    }

    void emit(const std::string& event, const ordered_json& payload) override {
        send_event(std::nullopt, event, payload);
    }
    void emit_to(const std::string& label, const std::string& event,
                 const ordered_json& payload) override {
        send_event(label, event, payload);
    }

    bool create_window(const WindowConfig& config, PageLoadHandler on_page_load) override {
        return run_on_main<bool>([&] { return create_now(config, on_page_load); }, false);
    }
    bool window_exists(const std::string& label) override {
        return with_window<bool>(label, [](Window&) { return true; }).value_or(false);
    }
    bool show(const std::string& label) override {
        return act(label, [this](Window& w) {
            if (w.asleep || w.waking) {
                w.show_when_awake = true;
                wake(w);
                return;
            }
            gtk_widget_show(w.window);
        });
    }
    bool hide(const std::string& label) override {
        return act(label, [](Window& w) {
            w.show_when_awake = w.focus_when_awake = false;
            gtk_widget_hide(w.window);
        });
    }
    bool close(const std::string& label) override {
        return act(label, [this](Window& w) { close_now(w); });
    }
    bool destroy(const std::string& label) override {
        return act(label, [](Window& w) { gtk_widget_destroy(w.window); });
    }
    bool set_focus(const std::string& label) override {
        return act(label, [this](Window& w) {
            if (w.asleep || w.waking) {
                w.show_when_awake = w.focus_when_awake = true;
                wake(w);
                return;
            }
            gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
        });
    }
    bool unminimize(const std::string& label) override {
        return act(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    std::optional<bool> is_visible(const std::string& label) override {
        return with_window<bool>(label, [](Window& w) { return gtk_widget_get_visible(w.window) == TRUE; });
    }
    std::optional<bool> composited_with_alpha(const std::string& label) override {
        return with_window<bool>(label, [](Window& w) {
            GdkScreen* screen = gtk_widget_get_screen(w.window);
            return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
        });
    }
    std::optional<bool> is_minimized(const std::string& label) override {
        return with_window<bool>(label, [](Window& w) { return w.iconified; });
    }
    bool set_inner_size(const std::string& label, LogicalSize size) override {
        return act(label, [size](Window& w) {
            resize(w, static_cast<int>(size.width), static_cast<int>(size.height));
        });
    }
    bool set_inner_size(const std::string& label, PhysicalSize size) override {
        return act(label, [size](Window& w) {
            const int scale = gtk_widget_get_scale_factor(w.window);
            resize(w, static_cast<int>(size.width) / scale, static_cast<int>(size.height) / scale);
        });
    }
    std::optional<PhysicalSize> inner_size(const std::string& label) override {
        return with_window<PhysicalSize>(label, [](Window& w) {
            const auto [width, height] = logical_inner_size(w);
            const int scale = gtk_widget_get_scale_factor(w.window);
            return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                                static_cast<std::uint32_t>(height * scale)};
        });
    }
    // The inner size and the window manager's frame around it. The frame is read only from a
    // mapped window, and only what it adds to the content counts: while a window is being mapped
    // its frame can read as 1x1, which placed the rating card off the screen.
    std::optional<PhysicalSize> outer_size(const std::string& label) override {
        return with_window<PhysicalSize>(label, [](Window& w) {
            auto [width, height] = logical_inner_size(w);
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            if (gdk && gtk_widget_get_mapped(w.window)) {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk, &frame);
                width += std::max(0, frame.width - gdk_window_get_width(gdk));
                height += std::max(0, frame.height - gdk_window_get_height(gdk));
            }
            const int scale = gtk_widget_get_scale_factor(w.window);
            return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                                static_cast<std::uint32_t>(height * scale)};
        });
    }
    std::optional<WorkArea> monitor_work_area(const std::string& label) override {
        auto area = with_window<std::optional<WorkArea>>(label, [](Window& w) -> std::optional<WorkArea> {
            GdkDisplay* display = gtk_widget_get_display(w.window);
            GdkWindow* gdk = gtk_widget_get_window(w.window);
            GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                      : gdk_display_get_primary_monitor(display);
            if (!monitor) monitor = gdk_display_get_monitor(display, 0);
            if (!monitor) return std::nullopt;
            GdkRectangle r;
            gdk_monitor_get_workarea(monitor, &r);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            return WorkArea{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                            static_cast<std::uint32_t>(r.height * scale), static_cast<double>(scale)};
        });
        return area.value_or(std::nullopt);
    }
    bool set_position(const std::string& label, PhysicalPosition p) override {
        return act(label, [p](Window& w) {
            const int scale = gtk_widget_get_scale_factor(w.window);
            gtk_window_move(GTK_WINDOW(w.window), p.x / scale, p.y / scale);
        });
    }

    bool set_clipboard_text(const std::string& text) override {
        return run_on_main<bool>([&] { return own_clipboard(text); }, false);
    }

private:
    // The clipboard's text lives in the shell while it owns the selection: other programs ask
    // for it when they paste, so it stays available while the program runs. A newer copy, by
    // this program or another, ends the ownership and frees the text.
    bool own_clipboard(const std::string& text) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return false;
        gchar* owned = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        const gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                           on_clipboard_get, on_clipboard_clear, owned);
        gtk_target_table_free(targets, count);
        if (!taken) {
            g_free(owned);
            return false;
        }
        return true;
    }

    static void on_clipboard_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer text) {
        gtk_selection_data_set_text(data, static_cast<const gchar*>(text), -1);
    }
    static void on_clipboard_clear(GtkClipboard*, gpointer text) { g_free(text); }

    ShellHandlers handlers() {
        std::lock_guard lock(handlers_mu_);
        return handlers_;
    }

    // Runs fn on the main thread and gives its result; from another thread it waits for the
    // main thread, and gives the fallback once the loop has ended.
    template <class R, class F>
    R run_on_main(F fn, R fallback) {
        if (on_main_thread()) return fn();
        struct Slot {
            std::optional<R> value;
        };
        auto slot = std::make_shared<Slot>();
        auto self = shared_from_this();
        const bool posted = post([slot, fn, self] {
            R value = fn();
            {
                std::lock_guard lock(self->queue_mu_);
                slot->value = std::move(value);
            }
            self->waiters_cv_.notify_all();
        });
        if (!posted) return fallback;
        std::unique_lock lock(queue_mu_);
        waiters_cv_.wait(lock, [&] { return slot->value.has_value() || ended_; });
        return slot->value ? std::move(*slot->value) : fallback;
    }

    template <class R, class F>
    std::optional<R> with_window(const std::string& label, F fn) {
        return run_on_main<std::optional<R>>(
            [this, &label, &fn]() -> std::optional<R> {
                auto it = windows_.find(label);
                if (it == windows_.end()) return std::nullopt;
                return fn(*it->second);
            },
            std::nullopt);
    }

    template <class F>
    bool act(const std::string& label, F fn) {
        return with_window<bool>(label, [&fn](Window& w) { fn(w); return true; }).value_or(false);
    }

    // A close request as the window manager's close button makes it. GTK ignores one for a
    // window that was never shown, so that case takes the same course here.
    void close_now(Window& w) {
        if (gtk_widget_get_realized(w.window)) {
            gtk_window_close(GTK_WINDOW(w.window));
            return;
        }
        GtkWidget* widget = w.window;
        const WindowEvent event = window_event(label_of(widget), WindowEventKind::CloseRequested);
        if (!event.close_prevented) gtk_widget_destroy(widget);
    }

    // Logical pixels: a size asked for and not yet answered, else GTK's (for a window not on
    // screen, the size it will be mapped with).
    static std::pair<int, int> logical_inner_size(Window& w) {
        if (w.asked_size) return *w.asked_size;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return {width, height};
    }

    static void resize(Window& w, int width, int height) {
        if (width <= 0 || height <= 0) return;
        if (!w.config.resizable) {
            hold_size(GTK_WINDOW(w.window), width, height);
        } else if (const auto& min = w.config.min_inner_size) {
            // The minimum size hint holds the window at least this big.
            width = std::max(width, static_cast<int>(min->width));
            height = std::max(height, static_cast<int>(min->height));
        }
        w.asked_size = std::pair{width, height};
        gtk_window_resize(GTK_WINDOW(w.window), width, height);
    }

    // A window the user may not resize is held at its size by equal minimum and maximum hints.
    // GTK's own non-resizable mode sizes the window from the web view's request instead, which
    // neither shrinks below an earlier request nor always matches the size asked (a pixel more).
    static void hold_size(GtkWindow* win, int width, int height) {
        GdkGeometry hints{};
        hints.min_width = hints.max_width = width;
        hints.min_height = hints.max_height = height;
        gtk_window_set_geometry_hints(win, nullptr, &hints,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }

    bool create_now(const WindowConfig& config, PageLoadHandler on_page_load) {
        if (windows_.count(config.label) || !engine_) return false;
        auto w = std::make_unique<Window>();
        w->config = config;
        w->on_page_load = std::move(on_page_load);
        GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        w->window = GTK_WIDGET(win);
        gtk_window_set_title(win, config.title.c_str());
        gtk_window_set_decorated(win, config.decorations);
        gtk_window_set_keep_above(win, config.always_on_top);
        gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
        if (!config.focus_on_show) {
            gtk_window_set_focus_on_map(win, FALSE);
            gtk_window_set_accept_focus(win, FALSE);
        }
        if (config.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        set_icon(win);

        const std::string label = config.label;
        WebViewHooks hooks;
        hooks.on_message = [this, label](const std::string& message,
                                         std::function<void(const std::string&)> respond) {
            respond(handle_message(label, message));
        };
        hooks.on_load = [this, label](LoadPhase phase) {
            page_load(label, phase == LoadPhase::Started ? WindowEventKind::PageLoadStarted
                                                         : WindowEventKind::PageLoadFinished);
        };
        w->view = engine_->create_view(std::move(hooks));

        // Transparent only where a compositor draws the alpha; else the page's own opaque
        // fall-back colours show.
        GdkScreen* screen = gtk_widget_get_screen(w->window);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        const bool transparent = config.transparent && rgba && gdk_screen_is_composited(screen);
        if (transparent) {
            gtk_widget_set_visual(w->window, rgba);
            gtk_widget_set_app_paintable(w->window, TRUE);
        }
        w->view->set_transparent(transparent);

        const int width = static_cast<int>(config.inner_size.width);
        const int height = static_cast<int>(config.inner_size.height);
        gtk_window_set_default_size(win, width, height);
        if (!config.resizable) {
            hold_size(win, width, height);
        } else if (config.min_inner_size) {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(config.min_inner_size->width);
            hints.min_height = static_cast<int>(config.min_inner_size->height);
            gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_container_add(GTK_CONTAINER(win), w->view->widget());
        gtk_widget_show(w->view->widget());

        g_object_set_data(G_OBJECT(win), "qvn-label", const_cast<char*>(windows_label_storage(label)));
        if (!config.maximizable || !config.resizable) {
            g_signal_connect(win, "realize", G_CALLBACK(on_realize_limit_functions),
                             GINT_TO_POINTER(config.resizable ? 1 : 0));
        }
        g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
        g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), this);
        g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), this);
        g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), this);
        g_signal_connect(win, "show", G_CALLBACK(on_shown), this);
        g_signal_connect(win, "hide", G_CALLBACK(on_hidden), this);

        Window* raw = w.get();
        windows_[label] = std::move(w);
        raw->loading = true;
        raw->view->load(page_uri(*raw));
        if (config.visible) {
            gtk_widget_show(raw->window);
        } else {
            start_unload_timer(*raw);
        }
        return true;
    }

    // Pages drawn without GL compositing leave this process no use for GL, yet GDK probes GLX when
    // it opens the display, which maps the whole GL driver (on a machine without a GPU, Mesa's
    // software renderer and LLVM: some 30 MiB). Unless the user set GDK_GL, GDK is told to leave
    // GL alone; only the display's opening reads it, so children never see the setting. No
    // thread of ours runs yet.
    static bool open_display(bool hardware_acceleration) {
        if (hardware_acceleration || std::getenv("GDK_GL")) return gtk_init_check(nullptr, nullptr);
        const posix::ScopedEnv no_gl("GDK_GL", "disable");
        return gtk_init_check(nullptr, nullptr);
    }

    static std::string page_uri(const Window& w) { return std::string(kAppOrigin) + "/" + w.config.page; }

    // ---- web processes of hidden windows ----

    struct TimerData {
        GtkShell* shell;
        std::string label;
    };

    guint add_timer(std::chrono::milliseconds after, const std::string& label, GSourceFunc fn) {
        return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(after.count()), fn,
                                  new TimerData{this, label},
                                  [](gpointer data) { delete static_cast<TimerData*>(data); });
    }

    Window* window_of(gpointer data) {
        auto it = windows_.find(static_cast<TimerData*>(data)->label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    void start_unload_timer(Window& w) {
        if (options_.unload_hidden.count() <= 0 || w.asleep || w.unload_timer != 0) return;
        w.unload_timer = add_timer(options_.unload_hidden, w.config.label, on_unload_due);
    }

    static gboolean on_unload_due(gpointer data) {
        auto* self = static_cast<TimerData*>(data)->shell;
        if (Window* w = self->window_of(data)) {
            w->unload_timer = 0;
            if (w->loading) {
                self->start_unload_timer(*w);  // a page still loading is left to finish
            } else if (!gtk_widget_get_visible(w->window) && !w->waking && !w->asleep) {
                w->asleep = true;
                w->view->end_process();
            }
        }
        return G_SOURCE_REMOVE;
    }

    static void on_shown(GtkWidget* widget, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto it = self->windows_.find(label_of(widget));
        if (it == self->windows_.end()) return;
        Window& w = *it->second;
        if (w.unload_timer != 0) g_source_remove(w.unload_timer);
        w.unload_timer = 0;
    }

    static void on_hidden(GtkWidget* widget, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto it = self->windows_.find(label_of(widget));
        if (it != self->windows_.end()) self->start_unload_timer(*it->second);
    }

    // Loads the page of an asleep window again; the window shows once it has loaded (or after
    // the limit, should the load stall).
    void wake(Window& w) {
        if (!w.asleep) return;
        w.asleep = false;
        w.waking = true;
        w.held.clear();
        w.wake_limit = add_timer(options_.wake_show_limit, w.config.label, on_wake_limit);
        w.loading = true;
        w.view->load(page_uri(w));
    }

    static gboolean on_wake_limit(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (Window* w = self->window_of(data)) {
            w->wake_limit = 0;
            self->finish_wake(*w);
        }
        return G_SOURCE_REMOVE;
    }

    void finish_wake(Window& w) {
        if (!w.waking) return;
        w.waking = false;
        if (w.wake_limit != 0) g_source_remove(w.wake_limit);
        w.wake_limit = 0;
        std::vector<std::string> held = std::move(w.held);
        w.held.clear();
        for (const auto& script : held) w.view->run_script(script);
        const bool show = std::exchange(w.show_when_awake, false);
        const bool focus = std::exchange(w.focus_when_awake, false);
        if (focus) {
            gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
        } else if (show) {
            gtk_widget_show(w.window);
        } else {
            start_unload_timer(w);
        }
    }

    // Labels live as long as the shell so GObject data can point at them.
    const char* windows_label_storage(const std::string& label) {
        return label_storage_.emplace(label).first->c_str();
    }

    void set_icon(GtkWindow* win) {
        const WindowIcon& icon = context_->icon;
        if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width),
                                                     static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
    }

    static std::string label_of(GtkWidget* widget) {
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "qvn-label"));
        return label ? label : "";
    }

    WindowEvent window_event(const std::string& label, WindowEventKind kind) {
        WindowEvent event{kind};
        if (auto handler = handlers().window_event) handler(label, event);
        return event;
    }

    void page_load(const std::string& label, WindowEventKind kind) {
        window_event(label, kind);
        auto it = windows_.find(label);
        // From the load's request to its end (a failed load ends too).
        if (it != windows_.end() && kind == WindowEventKind::PageLoadFinished) it->second->loading = false;
        if (it != windows_.end() && kind == WindowEventKind::PageLoadFinished && it->second->waking) {
            finish_wake(*it->second);
            it = windows_.find(label);  // the window may have gone meanwhile
        }
        if (it != windows_.end() && it->second->on_page_load) {
            auto handler = it->second->on_page_load;
            handler(label, kind);
        }
    }

    // Offers the window manager no maximise, and no resize for a fixed-size window.
    static void on_realize_limit_functions(GtkWidget* widget, gpointer resizable) {
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
            int functions = GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE;
            if (GPOINTER_TO_INT(resizable)) functions |= GDK_FUNC_RESIZE;
            gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
        }
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const WindowEvent event = self->window_event(label_of(widget), WindowEventKind::CloseRequested);
        return event.close_prevented ? TRUE : FALSE;  // FALSE: GTK destroys the window
    }

    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const std::string label = label_of(widget);
        auto it = self->windows_.find(label);
        if (it == self->windows_.end()) return;
        // The window is gone; its view object goes with it.
        std::unique_ptr<Window> gone = std::move(it->second);
        self->windows_.erase(it);
        self->window_event(label, WindowEventKind::Destroyed);
        if (self->windows_.empty()) self->exit_now(std::nullopt);
    }

    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
        static_cast<GtkShell*>(data)->window_event(label_of(widget), WindowEventKind::Focused);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
        static_cast<GtkShell*>(data)->window_event(label_of(widget), WindowEventKind::FocusLost);
        return FALSE;
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const std::string label = label_of(widget);
        auto it = self->windows_.find(label);
        if (it == self->windows_.end()) return FALSE;
        Window& w = *it->second;
        const bool moved = e->x != w.x || e->y != w.y;
        const bool resized = e->width != w.width || e->height != w.height;
        if (w.asked_size == std::pair{e->width, e->height}) w.asked_size.reset();
        w.x = e->x;
        w.y = e->y;
        w.width = e->width;
        w.height = e->height;
        if (moved) self->window_event(label, WindowEventKind::Moved);
        if (resized) self->window_event(label, WindowEventKind::Resized);
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* e, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const std::string label = label_of(widget);
        auto it = self->windows_.find(label);
        if (it == self->windows_.end()) return FALSE;
        Window& w = *it->second;
        w.iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        const bool maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        if (maximized != w.maximized) {
            w.maximized = maximized;
            self->window_event(label, WindowEventKind::Resized);
        }
        return FALSE;
    }

    static gboolean on_stop_signal(gint fd, GIOCondition, gpointer data) {
        char buffer[64];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        static_cast<GtkShell*>(data)->exit_now(0);
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_ready(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (auto setup = self->handlers().setup) {
            if (auto error = setup()) fatal_stop("QVN failed to start: " + *error);
        }
        RunEvent ready{RunEventKind::Ready};
        if (auto handler = self->handlers().run_event) handler(ready);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_drain(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(self->queue_mu_);
            tasks.swap(self->queue_);
            self->drain_scheduled_ = false;
        }
        for (auto& task : tasks) task();
        return G_SOURCE_REMOVE;
    }

    // Main thread. An exit request the run-event handler does not prevent ends the loop.
    void exit_now(std::optional<int> code) {
        if (!loop_ || !g_main_loop_is_running(loop_)) return;
        RunEvent event{RunEventKind::ExitRequested, code};
        if (auto handler = handlers().run_event) handler(event);
        if (event.exit_prevented) return;
        exit_code_ = code.value_or(0);
        g_main_loop_quit(loop_);
    }

    void send_event(std::optional<std::string> target, const std::string& event,
                    const ordered_json& payload) {
        // Built here, on the caller's thread, by the JSON library; delivered on the main thread.
        const std::string args = dump(ordered_json(event)) + "," + dump(payload);
        const std::string script = "window.__qvnDeliver && window.__qvnDeliver(" + args + ");";
        const std::string waiting_script =
            "window.__qvnDeliverWaiting && window.__qvnDeliverWaiting(" + args + ");";
        post([this, target = std::move(target), script, waiting_script] {
            for (auto& [label, w] : windows_) {
                if (target && *target != label) continue;
                // A page that may not listen gets no events.
                if (!context_->permissions.allows(label, "event", "listen")) continue;
                // A page that is gone asks for everything again when it loads; a loading one
                // gets the event once it has loaded.
                if (w->asleep) continue;
                if (w->waking) {
                    if (w->held.size() >= kMaxHeldEvents) w->held.erase(w->held.begin());
                    w->held.push_back(waiting_script);
                    continue;
                }
                w->view->run_script(script);
            }
        });
    }

    // A message from the page of window `label`: a program command or a shell operation.
    std::string handle_message(const std::string& label, const std::string& text) {
        json message = json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
            return err_reply("Malformed message");
        }
        const std::string kind = message["kind"];
        if (kind == "invoke") {
            if (!message.contains("cmd") || !message["cmd"].is_string()) {
                return err_reply("Malformed message");
            }
            CommandCall call{message["cmd"].get<std::string>(),
                             message.contains("args") ? message["args"] : json::object(), label};
            std::optional<CommandReply> reply;
            if (auto handler = handlers().command) reply = handler(call);
            if (!reply) return err_reply(command_not_found_text(call.name));
            if (auto* error = std::get_if<CommandError>(&*reply)) return err_reply(error->message);
            return ok_reply(std::get<ordered_json>(*reply));
        }
        if (kind == "shell") {
            const std::string group = message.value("group", "");
            const std::string op = message.value("op", "");
            if (!context_->permissions.allows(label, group, op)) {
                return err_reply("Not allowed: " + group + "." + op + " in window " + label);
            }
            const json args = message.contains("args") ? message["args"] : json::object();
            return shell_operation(label, group, op, args);
        }
        return err_reply("Malformed message");
    }

    static std::string command_not_found_text(const std::string& name) {
        return "Command " + name + " not found";
    }

    std::string shell_operation(const std::string& label, const std::string& group,
                                const std::string& op, const json& args) {
        auto it = windows_.find(label);
        if (it == windows_.end()) return err_reply("No such window");
        GtkWindow* win = GTK_WINDOW(it->second->window);
        if (group == "event" && (op == "listen" || op == "unlisten")) return ok_reply(nullptr);
        if (group != "window") return err_reply("Not available: " + group + "." + op);
        if (op == "minimize") {
            gtk_window_iconify(win);
        } else if (op == "hide") {
            gtk_widget_hide(GTK_WIDGET(win));
        } else if (op == "close") {
            close_now(*it->second);
        } else if (op == "maximize") {
            if (it->second->config.maximizable) gtk_window_maximize(win);
        } else if (op == "unmaximize") {
            gtk_window_unmaximize(win);
        } else if (op == "toggle_maximize" || op == "drag_region_toggle_maximize") {
            if (!it->second->config.resizable || !it->second->config.maximizable) {
                return ok_reply(nullptr);
            }
            if (gtk_window_is_maximized(win)) {
                gtk_window_unmaximize(win);
            } else {
                gtk_window_maximize(win);
            }
        } else if (op == "is_maximized") {
            return ok_reply(gtk_window_is_maximized(win) == TRUE);
        } else if (op == "start_dragging" || op == "start_resize_dragging") {
            int x = 0, y = 0;
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            gdk_device_get_position(pointer, nullptr, &x, &y);
            if (op == "start_dragging") {
                gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
            } else {
                bool known = false;
                const GdkWindowEdge edge = edge_from_name(args.value("edge", ""), &known);
                if (!known) return err_reply("Unknown edge");
                gtk_window_begin_resize_drag(win, edge, 1, x, y, GDK_CURRENT_TIME);
            }
        } else {
            return err_reply("Not available: window." + op);
        }
        return ok_reply(nullptr);
    }

    const ShellOptions options_;
    std::thread::id main_thread_;
    std::mutex handlers_mu_;
    ShellHandlers handlers_;
    std::shared_ptr<const AppContext> context_;
    std::unique_ptr<WebEngine> engine_;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;

    std::mutex queue_mu_;
    std::condition_variable waiters_cv_;
    std::deque<std::function<void()>> queue_;
    bool drain_scheduled_ = false;
    bool ended_ = false;

    // Main thread only.
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::set<std::string> label_storage_;
};

} // namespace

std::shared_ptr<Shell> make_gtk_shell(ShellOptions options) { return std::make_shared<GtkShell>(options); }

} // namespace qvn::gtk
