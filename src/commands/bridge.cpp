#include "commands/bridge.h"

#include <array>
#include <cmath>
#include <unordered_map>

#include "commands/bodies.h"
#include "fatal.h"
#include "platform/thread.h"

namespace qvn {
namespace {

using nlohmann::json;

// How a JSON value is named in a type or value mismatch.
std::string describe(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
    }
}

std::string mismatch(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

CommandError arg_error(const CommandCall& call, std::string_view key, std::string_view detail) {
    return CommandError{"invalid args `" + std::string(key) + "` for command `" + call.name + "`: " +
                        std::string(detail)};
}

CommandError missing(const CommandCall& call, std::string_view key) {
    return arg_error(call, key,
                     "command " + call.name + " missing required key " + std::string(key));
}

// The value under the key; none when absent (a payload that is not an object has no keys).
// A raw-bytes payload fails every read.
std::variant<const json*, CommandError> lookup(const CommandCall& call, std::string_view key) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(call.args)) {
        return arg_error(call, key,
                         "command " + call.name + " expected a value for key " + std::string(key) +
                             " but the IPC call used a bytes payload");
    }
    const json& args = std::get<json>(call.args);
    if (!args.is_object()) return static_cast<const json*>(nullptr);
    auto it = args.find(key);
    if (it == args.end()) return static_cast<const json*>(nullptr);
    return &*it;
}

constexpr std::string_view kSmallIntExpected = "an integer from 0 to 255";

// Reads a present value as a small integer, or gives the mismatch text.
std::variant<std::uint8_t, std::string> small_int(const json& v) {
    // Integers only (a fraction or exponent makes a floating-point value), signed or unsigned.
    if (v.is_number_integer()) {
        const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 255
                                                 : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
        if (fits) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
        return "invalid value: integer `" + v.dump() + "`, expected " + std::string(kSmallIntExpected);
    }
    return mismatch(v, kSmallIntExpected);
}

} // namespace

Arg<std::string> read_text(const CommandCall& call, std::string_view key) {
    auto found = lookup(call, key);
    if (auto* e = std::get_if<CommandError>(&found)) return *e;
    const json* v = std::get<const json*>(found);
    if (!v) return missing(call, key);
    if (!v->is_string()) return arg_error(call, key, mismatch(*v, "a string"));
    return v->get<std::string>();
}

Arg<std::optional<std::string>> read_optional_text(const CommandCall& call, std::string_view key) {
    auto found = lookup(call, key);
    if (auto* e = std::get_if<CommandError>(&found)) return *e;
    const json* v = std::get<const json*>(found);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return arg_error(call, key, mismatch(*v, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
}

Arg<bool> read_bool(const CommandCall& call, std::string_view key) {
    auto found = lookup(call, key);
    if (auto* e = std::get_if<CommandError>(&found)) return *e;
    const json* v = std::get<const json*>(found);
    if (!v) return missing(call, key);
    if (!v->is_boolean()) return arg_error(call, key, mismatch(*v, "a boolean"));
    return v->get<bool>();
}

Arg<double> read_number(const CommandCall& call, std::string_view key) {
    auto found = lookup(call, key);
    if (auto* e = std::get_if<CommandError>(&found)) return *e;
    const json* v = std::get<const json*>(found);
    if (!v) return missing(call, key);
    if (!v->is_number()) return arg_error(call, key, mismatch(*v, "a number"));
    return v->get<double>();
}

Arg<std::uint8_t> read_small_int(const CommandCall& call, std::string_view key) {
    auto found = lookup(call, key);
    if (auto* e = std::get_if<CommandError>(&found)) return *e;
    const json* v = std::get<const json*>(found);
    if (!v) return missing(call, key);
    auto n = small_int(*v);
    if (auto* text = std::get_if<std::string>(&n)) return arg_error(call, key, *text);
    return std::get<std::uint8_t>(n);
}

Arg<std::optional<std::uint8_t>> read_optional_small_int(const CommandCall& call,
                                                         std::string_view key) {
    auto found = lookup(call, key);
    if (auto* e = std::get_if<CommandError>(&found)) return *e;
    const json* v = std::get<const json*>(found);
    if (!v || v->is_null()) return std::optional<std::uint8_t>();
    auto n = small_int(*v);
    if (auto* text = std::get_if<std::string>(&n)) return arg_error(call, key, *text);
    return std::optional<std::uint8_t>(std::get<std::uint8_t>(n));
}

Arg<ComboInput> read_combo(const CommandCall& call, std::string_view key) {
    auto found = lookup(call, key);
    if (auto* e = std::get_if<CommandError>(&found)) return *e;
    const json* v = std::get<const json*>(found);
    if (!v) return missing(call, key);
    if (!v->is_object()) return arg_error(call, key, mismatch(*v, "struct ComboInput"));
    ComboInput combo;
    struct Flag {
        const char* name;
        bool* out;
    } flags[] = {{"ctrl", &combo.ctrl}, {"alt", &combo.alt}, {"shift", &combo.shift},
                 {"meta", &combo.meta}};
    for (const auto& f : flags) {
        auto it = v->find(f.name);
        if (it == v->end()) continue;
        if (!it->is_boolean()) {
            return arg_error(call, key, "field `" + std::string(f.name) + "`: " + mismatch(*it, "a boolean"));
        }
        *f.out = it->get<bool>();
    }
    auto code = v->find("code");
    if (code == v->end()) return arg_error(call, key, "missing field `code`");
    if (!code->is_string()) return arg_error(call, key, "field `code`: " + mismatch(*code, "a string"));
    combo.code = code->get<std::string>();
    return combo;
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

void start_worker(std::function<void()> body) {
    if (!spawn_detached(std::move(body), kWorkerStackSize)) {
        fatal_stop("QVN: unable to start a worker thread");
    }
}

namespace {

using Route = std::function<std::optional<CommandReply>(const AppHandle&, const CommandCall&)>;

// Reads one argument into `var`; the first argument that cannot be read answers the call.
#define QVN_READ(var, reader, key)                                          \
    auto var##_read = reader(call, key);                                    \
    if (auto* var##_error = std::get_if<CommandError>(&var##_read)) {       \
        return CommandReply{*var##_error};                                  \
    }                                                                       \
    const auto& var = std::get<0>(var##_read)

#define QVN_ROUTE(name) {#name, [](const AppHandle& app, const CommandCall& call) -> commands::Outcome
#define QVN_NO_ARGS(name) \
    QVN_ROUTE(name) { (void)call; return commands::name(app); }}

const std::unordered_map<std::string_view, Route>& routes() {
    static const std::unordered_map<std::string_view, Route> table{
        QVN_NO_ARGS(app_info),
        QVN_NO_ARGS(hotkeys),
        QVN_ROUTE(set_hotkey) {
            QVN_READ(id, read_text, "id");
            QVN_READ(combo, read_combo, "combo");
            return commands::set_hotkey(app, id, combo);
        }},
        QVN_ROUTE(reset_hotkey) {
            QVN_READ(id, read_text, "id");
            return commands::reset_hotkey(app, id);
        }},
        QVN_ROUTE(capture_hotkeys) {
            QVN_READ(active, read_bool, "active");
            return commands::capture_hotkeys(app, active, call.window_label);
        }},
        QVN_NO_ARGS(answer_modes),
        QVN_ROUTE(set_answer_mode) {
            QVN_READ(id, read_text, "id");
            return commands::set_answer_mode(app, id);
        }},
        QVN_NO_ARGS(providers),
        QVN_ROUTE(select_provider) {
            QVN_READ(id, read_text, "id");
            return commands::select_provider(app, id);
        }},
        QVN_ROUTE(select_variant) {
            QVN_READ(id, read_text, "id");
            QVN_READ(slug, read_optional_text, "slug");
            return commands::select_variant(app, id, slug);
        }},
        QVN_NO_ARGS(discover_models),
        QVN_NO_ARGS(rescan_providers),
        QVN_NO_ARGS(preferences),
        QVN_ROUTE(set_preference) {
            QVN_READ(key, read_text, "key");
            QVN_READ(value, read_bool, "value");
            return commands::set_preference(app, key, value);
        }},
        QVN_NO_ARGS(wizard),
        QVN_ROUTE(install_provider) {
            QVN_READ(id, read_text, "id");
            return commands::install_provider(app, id);
        }},
        QVN_ROUTE(authorize) {
            QVN_READ(id, read_text, "id");
            return commands::authorize(app, id);
        }},
        QVN_ROUTE(send_sign_in_code) {
            QVN_READ(code, read_text, "code");
            return commands::send_sign_in_code(app, code);
        }},
        QVN_NO_ARGS(open_sign_in_page),
        QVN_NO_ARGS(cancel_setup),
        QVN_NO_ARGS(finish_setup),
        QVN_NO_ARGS(open_setup),
        QVN_NO_ARGS(open_test_quiz),
        QVN_NO_ARGS(wizard_ready),
        QVN_NO_ARGS(ollama_panel),
        QVN_NO_ARGS(install_ollama),
        QVN_NO_ARGS(start_ollama),
        QVN_ROUTE(download_ollama_model) {
            QVN_READ(name, read_text, "name");
            return commands::download_ollama_model(app, name);
        }},
        QVN_NO_ARGS(cancel_ollama_job),
        QVN_NO_ARGS(updates),
        QVN_NO_ARGS(check_for_updates),
        QVN_NO_ARGS(install_update),
        QVN_NO_ARGS(account),
        QVN_NO_ARGS(sign_in),
        QVN_NO_ARGS(cancel_sign_in),
        QVN_NO_ARGS(sign_out),
        QVN_NO_ARGS(refresh_account),
        QVN_NO_ARGS(check_affiliate),
        QVN_NO_ARGS(copy_referral_link),
        QVN_NO_ARGS(open_affiliate_page),
        QVN_NO_ARGS(open_affiliate_dashboard),
        QVN_NO_ARGS(feedback),
        QVN_ROUTE(submit_feedback) {
            QVN_READ(rating, read_small_int, "rating");
            QVN_READ(category, read_optional_text, "category");
            QVN_READ(message, read_optional_text, "message");
            return commands::submit_feedback(app, rating, category, message);
        }},
        QVN_NO_ARGS(take_feedback_draft),
        QVN_NO_ARGS(dismiss_feedback_notice),
        QVN_ROUTE(expand_feedback) {
            QVN_READ(rating, read_optional_small_int, "rating");
            return commands::expand_feedback(app, rating);
        }},
        QVN_ROUTE(rate_from_prompt) {
            QVN_READ(rating, read_small_int, "rating");
            return commands::rate_from_prompt(app, rating);
        }},
        QVN_NO_ARGS(dismiss_feedback_prompt),
        QVN_NO_ARGS(prompt_ready),
        QVN_ROUTE(open_settings) {
            QVN_READ(section, read_optional_text, "section");
            return commands::open_settings(app, section);
        }},
        QVN_NO_ARGS(answer_detail),
        QVN_NO_ARGS(copy_answer),
        QVN_ROUTE(fit_details) {
            QVN_READ(height, read_number, "height");
            return commands::fit_details(app, height);
        }},
    };
    return table;
}

#undef QVN_NO_ARGS
#undef QVN_ROUTE
#undef QVN_READ

constexpr std::array<std::string_view, 53> kCommandNames = {
    "app_info", "hotkeys", "set_hotkey", "reset_hotkey", "capture_hotkeys", "answer_modes",
    "set_answer_mode", "providers", "select_provider", "select_variant", "discover_models",
    "rescan_providers", "preferences", "set_preference", "wizard", "install_provider",
    "authorize", "send_sign_in_code", "open_sign_in_page", "cancel_setup", "finish_setup",
    "open_setup", "open_test_quiz", "wizard_ready", "ollama_panel", "install_ollama",
    "start_ollama", "download_ollama_model", "cancel_ollama_job", "updates",
    "check_for_updates", "install_update", "account", "sign_in", "cancel_sign_in", "sign_out",
    "refresh_account", "check_affiliate", "copy_referral_link", "open_affiliate_page",
    "open_affiliate_dashboard", "feedback", "submit_feedback", "take_feedback_draft",
    "dismiss_feedback_notice", "expand_feedback", "rate_from_prompt", "dismiss_feedback_prompt",
    "prompt_ready", "open_settings", "answer_detail", "copy_answer", "fit_details",
};

} // namespace

std::span<const std::string_view> command_names() { return kCommandNames; }

bool is_command_name(std::string_view name) { return routes().count(name) != 0; }

std::size_t routed_command_count() { return routes().size(); }

std::optional<CommandReply> dispatch_command(const AppHandle& app, const CommandCall& call) {
    const auto& table = routes();
    auto it = table.find(call.name);
    if (it == table.end()) return std::nullopt;
    return it->second(app, call);
}

} // namespace qvn
