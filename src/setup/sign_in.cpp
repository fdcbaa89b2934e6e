#include "setup/sign_in.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "proc.h"
#include "provider.h"
#include "provider/commands.h"
#include "setup/locator.h"
#include "text.h"

namespace qvn {

namespace {

constexpr std::string_view kScheme = "https://";

struct LoginCommand {
    commands::Args args;
    bool wants_code = false;
};

std::optional<LoginCommand> login_command(ProviderId id) {
    switch (id) {
    case ProviderId::claude: return LoginCommand{commands::claude_auth_login(), true};
    case ProviderId::chatgpt: return LoginCommand{commands::codex_login(), false};
    case ProviderId::gemini: return LoginCommand{commands::agy_models(), true};
    case ProviderId::ollama: break;
    }
    return std::nullopt;
}

// Whether the provider's tool says the user is signed in; a tool that cannot be found or run
// counts as signed out.
bool probe_signed_in(const AppHandle& app, ProviderId id) {
    auto launch = find_provider_cli(app, id);
    if (!launch) return false;
    switch (id) {
    case ProviderId::claude: return claude_auth_status(app, *launch);
    case ProviderId::chatgpt: return codex_login_status(app, *launch);
    case ProviderId::gemini: return !agy_models(app, *launch).empty();
    case ProviderId::ollama: break;
    }
    return false;
}

ProgressJob sign_in_job(std::string_view label, std::string phase) {
    return ProgressJob{"sign-in", std::string(label), std::move(phase), "", std::nullopt};
}

std::string filled(std::string_view pattern, std::string_view label) {
    std::string out(pattern);
    out.replace(out.find("{}"), 2, label);
    return out;
}

bool holds_line_break(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kBreaks{"\n", "\r", "\v", "\f", "\u0085", "\u2028",
                                                             "\u2029"};
    for (auto brk : kBreaks) {
        if (text.find(brk) != std::string_view::npos) return true;
    }
    return false;
}

// Writes the codes to the login command's standard input on a thread of its own, in the order
// they came, so that a tool that stops reading can hold up neither the polling nor the cancel:
// a write left waiting is released when the process group ends.
class CodeWriter {
public:
    explicit CodeWriter(PipeEnd in) : in_(std::move(in)) {}
    ~CodeWriter() { stop(); }
    CodeWriter(const CodeWriter&) = delete;
    CodeWriter& operator=(const CodeWriter&) = delete;

    bool start() {
        try {
            thread_ = std::thread([this] { run(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    void write(std::string code) {
        {
            std::lock_guard lock(mu_);
            codes_.push_back(std::move(code));
        }
        cv_.notify_one();
    }
    // Call after the process group ended (which releases a waiting write).
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        for (;;) {
            std::string code;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stopped_ || !codes_.empty(); });
                if (stopped_) return;
                code = std::move(codes_.front());
                codes_.pop_front();
            }
            // One line feed, no carriage return; a failed write is not reported and the sign-in
            // goes on waiting.
            code += '\n';
            if (!in_.write_all(code)) in_.close();
        }
    }

    PipeEnd in_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> codes_;
    bool stopped_ = false;
    std::thread thread_;
};

// Runs the login command and polls until the sign-in ends; the Setup is already claimed.
SetupOutcome drive_sign_in(const AppHandle& app, ProviderId id, std::string_view label) {
    Setup& setup = setup_state(app);
    const Limits::Setup& limits = app->limits.setup;
    const SetupFailed no_start{std::string(kSignInNoStart)};

    auto launch = find_provider_cli(app, id);
    auto command = login_command(id);
    if (!launch || !command) return no_start;

    ChildRequest request = provider_command(*launch);
    for (auto& arg : command->args) request.args.push_back(std::move(arg));
    request.cwd = work_dir(app);

    auto started = start_child(*app, request);
    if (!std::holds_alternative<GroupChild>(started)) return no_start;
    GroupChild& child = std::get<GroupChild>(started);
    PipeEnd in = child.take_stdin();
    PipeEnd out = child.take_stdout();
    PipeEnd err = child.take_stderr();
    if (!in.valid() || !out.valid() || !err.valid()) return no_start; // the group ends with `child`

    // The whole output is not needed: the readers' final messages are dropped.
    auto collected = std::make_shared<OutputChannel>();
    collected->close();
    auto lines = std::make_shared<LineSink>([app](const std::string& line) { catch_sign_in_page(app, line); });
    CodeWriter writer(std::move(in));
    try {
        spawn_stdout_reader(std::move(out), collected, lines).detach();
        spawn_stderr_reader(std::move(err), collected, lines).detach();
    } catch (const std::system_error&) {
        child.end_group();
        lines->close();
        return no_start;
    }
    if (!writer.start()) {
        child.end_group();
        lines->close();
        return no_start;
    }

    auto codes = std::make_shared<CodeChannel>();
    setup.set_code_sender(codes);
    if (command->wants_code) setup.wants_code.store(true);
    set_setup_job(setup, sign_in_job(label, sign_in_waiting_phase(label)));
    emit_setup(app);

    const MonoTime start = app->clock->now();
    MonoTime last_probe = start;
    std::optional<MonoTime> ended_at;
    SetupOutcome outcome = SetupCancelled{};
    for (;;) {
        if (setup.cancel.load()) {
            outcome = SetupCancelled{};
            break;
        }
        while (auto code = codes->try_receive()) {
            writer.write(std::move(*code));
            setup.wants_code.store(false);
            set_setup_job(setup, sign_in_job(label, sign_in_finishing_phase(label)));
            emit_setup(app);
        }
        if (app->clock->now() - last_probe >= limits.sign_in_probe_gap || ended_at) {
            last_probe = app->clock->now();
            if (probe_signed_in(app, id)) {
                outcome = SetupDone{};
                break;
            }
        }
        const auto state = child.status().state;
        if (state != ChildStatus::State::running) {
            if (!ended_at) {
                ended_at = app->clock->now();
            } else if (app->clock->now() - *ended_at >= limits.sign_in_grace) {
                outcome = SetupFailed{std::string(kSignInUnfinished)};
                break;
            }
        }
        if (app->clock->now() - start >= limits.sign_in_limit) {
            outcome = SetupFailed{std::string(kSignInTimedOut)};
            break;
        }
        app->sleeper->sleep_for(limits.sign_in_poll);
    }

    // No more codes are taken; the login command and everything it started end here, whatever
    // the outcome; a code write still waiting is released with the group.
    codes->close();
    child.end_group();
    writer.stop();
    lines->close();
    return outcome;
}

} // namespace

std::string sign_in_opening_phase(std::string_view label) { return filled("Opening your browser for {}…", label); }
std::string sign_in_waiting_phase(std::string_view label) {
    return filled("Finish signing in to {} in your browser…", label);
}
std::string sign_in_finishing_phase(std::string_view label) { return filled("Finishing {} sign-in…", label); }

std::optional<std::string> sign_in_address(std::string_view line) {
    const auto at = line.find(kScheme);
    if (at == std::string_view::npos) return std::nullopt;
    const auto address = until_white_space(line.substr(at));
    if (address.size() <= kScheme.size()) return std::nullopt;
    return std::string(address);
}

void catch_sign_in_page(const AppHandle& app, const std::string& line) {
    auto address = sign_in_address(line);
    if (!address) return;
    // The first address of a sign-in wins, whichever stream it came on.
    if (setup_state(app).set_page_if_empty(std::move(*address))) emit_setup(app);
}

bool send_sign_in_code(Setup& setup, std::string_view typed) {
    const auto code = trim_white_space(typed);
    if (code.empty() || holds_line_break(code)) return false;
    return setup.send_code(std::string(code));
}

void run_provider_sign_in(const AppHandle& app, ProviderId id) {
    if (!login_command(id)) return;
    Setup& setup = setup_state(app);
    if (!claim_setup(setup, id)) return;
    const std::string label(provider_label(id));
    set_setup_job(setup, sign_in_job(label, sign_in_opening_phase(label)));
    emit_setup(app);

    const SetupOutcome outcome = drive_sign_in(app, id, label);

    end_setup_job(setup, id, outcome);
    rescan_providers(app);
    emit_setup(app);
}

} // namespace qvn
