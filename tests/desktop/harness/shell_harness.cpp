// A test program around the real GTK/WebKit shell. It serves the test pages (or, with --app-pages,
// the program's own, whose commands run their real bodies) and speaks JSON lines: requests on standard input drive the shell from a
// thread of their own (so every request crosses threads as a worker's would); reports on standard
// output tell what the pages and the shell did.
//
// Requests: {"op": "create", "label": L, "visible": B} (the program's configuration of window
// L), "show", "hide", "close", "destroy", "focus", "exists", "is_visible", "is_minimized",
// "inner_size", "outer_size", {"op": "set_size", "label": L, "width": W, "height": H}, {"op": "emit", "event": E, "payload": P}, {"op": "emit_to", "label": L, ...},
// {"op": "prevent_close", "label": L}, {"op": "exit", "code": N|null}.
// The App has the program's clock, folders (from XDG_*) and seams.
// Reports: {"reply": op, "result": ...}, {"command": name, "window": L, "ms": T},
// {"report": {...}, "window": L}, {"window_event": kind, "window": L}, {"run_event": kind}.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app.h"
#include "app_context.h"
#include "commands/bridge.h"
#include "platform/linux/gtk_shell.h"
#include "platform/posix/system.h"

namespace qvn {
const PageMap& test_page_map();
}

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::now();
std::mutex out_mu;
std::mutex prevent_mu;
std::set<std::string> prevent_close;

void print(const json& line) {
    std::lock_guard lock(out_mu);
    std::fputs((line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double ms_since_start() {
    return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
}

const char* kind_name(qvn::WindowEventKind kind) {
    using K = qvn::WindowEventKind;
    switch (kind) {
    case K::CloseRequested: return "close_requested";
    case K::Destroyed: return "destroyed";
    case K::Focused: return "focused";
    case K::FocusLost: return "focus_lost";
    case K::PageLoadStarted: return "page_load_started";
    case K::PageLoadFinished: return "page_load_finished";
    case K::Moved: return "moved";
    case K::Resized: return "resized";
    }
    return "?";
}

qvn::WindowConfig config_for(const std::string& label) {
    if (label == "wizard") return qvn::wizard_window_config();
    if (label == "details") return qvn::details_window_config();
    if (label == "prompt") return qvn::prompt_window_config();
    if (label == "main") return qvn::main_window_config();
    qvn::WindowConfig other = qvn::details_window_config();
    other.label = label;
    return other;
}

json serve(qvn::Shell& shell, const json& request) {
    const std::string op = request.value("op", "");
    const std::string label = request.value("label", "");
    if (op == "create") {
        auto config = config_for(label);
        if (request.contains("page")) config.page = request["page"];
        config.visible = request.value("visible", false);
        return shell.create_window(config);
    }
    if (op == "show") return shell.show(label);
    if (op == "hide") return shell.hide(label);
    if (op == "close") return shell.close(label);
    if (op == "destroy") return shell.destroy(label);
    if (op == "focus") return shell.set_focus(label);
    if (op == "exists") return shell.window_exists(label);
    if (op == "is_visible") {
        auto v = shell.is_visible(label);
        return v ? json(*v) : json(nullptr);
    }
    if (op == "is_minimized") {
        auto v = shell.is_minimized(label);
        return v ? json(*v) : json(nullptr);
    }
    if (op == "inner_size") {
        auto v = shell.inner_size(label);
        return v ? json::array({v->width, v->height}) : json(nullptr);
    }
    if (op == "outer_size") {
        auto v = shell.outer_size(label);
        return v ? json::array({v->width, v->height}) : json(nullptr);
    }
    if (op == "set_size") {
        return shell.set_inner_size(label, qvn::LogicalSize{request.value("width", 0.0),
                                                            request.value("height", 0.0)});
    }
    if (op == "emit") {
        shell.emit(request.value("event", ""), request.value("payload", json()));
        return true;
    }
    if (op == "emit_to") {
        shell.emit_to(label, request.value("event", ""), request.value("payload", json()));
        return true;
    }
    if (op == "prevent_close") {
        std::lock_guard lock(prevent_mu);
        prevent_close.insert(label);
        return true;
    }
    if (op == "exit") {
        shell.request_exit(request["code"].is_number() ? std::optional<int>(request["code"].get<int>())
                                                       : std::nullopt);
        return true;
    }
    return "unknown op";
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("GDK_BACKEND", "x11", 1);
    const bool app_pages = argc > 1 && std::string(argv[1]) == "--app-pages";
    auto app = std::make_shared<qvn::App>();
    // QVN_UNLOAD_HIDDEN_MS: how long a hidden window keeps its web process (the program's
    // 30 s by default; 0: for ever); QVN_WEBKIT_ACCELERATION=1: pages drawn with GL compositing.
    qvn::gtk::ShellOptions options;
    if (const char* ms = std::getenv("QVN_UNLOAD_HIDDEN_MS")) options.unload_hidden = std::chrono::milliseconds(std::atoll(ms));
    if (const char* gl = std::getenv("QVN_WEBKIT_ACCELERATION")) options.hardware_acceleration = std::string(gl) == "1";
    app->shell = qvn::gtk::make_gtk_shell(options);
    // The program's own seams, so that the commands a page calls do their real work.
    app->clock = std::make_shared<qvn::SystemClock>();
    app->sleeper = std::make_shared<qvn::SystemSleeper>();
    app->random = std::make_shared<qvn::posix::SystemRandom>();
    app->machine_id = std::make_shared<qvn::posix::SystemMachineId>();
    app->dirs = qvn::posix::app_dirs_from_environment();
    std::weak_ptr<qvn::App> weak = app;

    qvn::ShellHandlers handlers;
    handlers.command = [weak](const qvn::CommandCall& call) -> std::optional<qvn::CommandReply> {
        auto app = weak.lock();
        std::optional<qvn::CommandReply> reply;
        if (call.name == "report") {
            print({{"report", std::get<json>(call.args)}, {"window", call.window_label}});
            reply = qvn::CommandReply{nlohmann::ordered_json(nullptr)};
        } else if (call.name == "echo") {
            reply = qvn::CommandReply{nlohmann::ordered_json(std::get<json>(call.args))};
        } else if (call.name == "fail") {
            reply = qvn::CommandReply{qvn::CommandError{"It failed on purpose"}};
        } else if (app) {
            reply = qvn::dispatch_command(app, call);
        }
        print({{"command", call.name}, {"window", call.window_label}, {"ms", ms_since_start()}});
        return reply;
    };
    handlers.setup = [] {
        print({{"run_event", "setup"}, {"ms", ms_since_start()}});
        return std::optional<std::string>();
    };
    handlers.window_event = [](const std::string& label, qvn::WindowEvent& event) {
        if (event.kind == qvn::WindowEventKind::CloseRequested) {
            std::lock_guard lock(prevent_mu);
            if (prevent_close.count(label)) event.prevent_close();
        }
        print({{"window_event", kind_name(event.kind)}, {"window", label}});
    };
    handlers.run_event = [](qvn::RunEvent& event) {
        if (event.kind == qvn::RunEventKind::ExitRequested && !event.exit_code) event.prevent_exit();
        const char* names[] = {"ready", "exit_requested", "exit"};
        print({{"run_event", names[static_cast<int>(event.kind)]}});
    };
    app->shell->set_handlers(handlers);

    // Requests come from a thread of their own, as a worker's would.
    std::thread([weak] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto app = weak.lock();
            if (!app) return;
            json request = json::parse(line, nullptr, false);
            if (request.is_discarded()) continue;
            print({{"reply", request.value("op", "")}, {"result", serve(*app->shell, request)}});
        }
    }).detach();

    auto context = std::make_shared<const qvn::AppContext>(qvn::build_app_context_on_own_stack(
        app_pages ? qvn::embedded_page_map() : qvn::test_page_map()));
    const int code = app->shell->run(context);
    print({{"exit_code", code}});
    std::_Exit(code);  // the stdin reader may still be blocked in a read
}
