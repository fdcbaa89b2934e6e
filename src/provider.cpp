#include "provider.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "text.h"

namespace qvn {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_slug_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

} // namespace

// --- Registry --------------------------------------------------------------------------------

std::vector<ProviderEntry> Registry::entries() const {
    std::lock_guard lock(entries_mu_);
    return entries_;
}

void Registry::replace_entries(std::vector<ProviderEntry> entries) {
    std::lock_guard lock(entries_mu_);
    entries_ = std::move(entries);
}

std::optional<ProviderEntry> Registry::find(ProviderId id) const {
    std::lock_guard lock(entries_mu_);
    for (const auto& entry : entries_) {
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

std::optional<ProviderModels> Registry::models(ProviderId id) const {
    std::lock_guard lock(models_mu_);
    auto it = models_.find(id);
    if (it == models_.end()) return std::nullopt;
    return it->second;
}

bool Registry::has_models(ProviderId id) const {
    std::lock_guard lock(models_mu_);
    return models_.contains(id);
}

void Registry::set_models(ProviderId id, ProviderModels models) {
    std::lock_guard lock(models_mu_);
    models_[id] = std::move(models);
}

void Registry::clear_models() {
    std::lock_guard lock(models_mu_);
    models_.clear();
}

// Seam (see provider.h).
void rescan_providers(const AppHandle&) {}

Registry& registry_state(const AppHandle& app) { return app->registry; }

std::optional<ProviderEntry> find_provider(const AppHandle& app, ProviderId id) {
    return registry_state(app).find(id);
}

std::vector<ProviderEntry> scan_result(const AppHandle& app) { return registry_state(app).entries(); }

std::optional<ProviderModels> provider_variants(const AppHandle& app, ProviderId id) {
    return registry_state(app).models(id);
}

bool has_models(const AppHandle& app, ProviderId id) { return registry_state(app).has_models(id); }

void set_models(const AppHandle& app, ProviderId id, ProviderModels models) {
    registry_state(app).set_models(id, std::move(models));
}

// --- Readers ---------------------------------------------------------------------------------

bool read_claude_auth_status(std::string_view out) {
    auto brace = out.find('{');
    if (brace == std::string_view::npos) return false;
    std::string_view body = trim_white_space(out.substr(brace));
    auto status = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!status.is_object()) return false;
    auto it = status.find("loggedIn");
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

bool read_codex_login_status(std::string_view out, std::string_view err, std::optional<int> exit_code) {
    if (exit_code != 0) return false;
    std::string text = ascii_lower(out);
    text += ' ';
    text += ascii_lower(err);
    if (text.find("not logged in") != std::string::npos) return false;
    return text.find("logged in") != std::string::npos;
}

std::vector<Variant> read_agy_models(std::string_view out) {
    std::vector<Variant> variants;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = trim_white_space_end(out.substr(start, end - start));
        start = end + 1;
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view slug = trim_white_space(line.substr(0, tab));
        std::string_view label = trim_white_space(line.substr(tab + 1));
        if (slug.empty() || label.empty()) continue;
        if (!std::all_of(slug.begin(), slug.end(), is_slug_char)) continue;
        variants.push_back(Variant{std::string(slug), std::string(label), ""});
    }
    return variants;
}

std::optional<std::string> read_tool_version(std::string_view out) {
    std::size_t i = 0;
    while (i < out.size()) {
        while (i < out.size() && is_ascii_blank(out[i])) ++i;
        std::size_t start = i;
        while (i < out.size() && !is_ascii_blank(out[i])) ++i;
        std::string_view word = out.substr(start, i - start);
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        bool digits_and_dots = std::all_of(word.begin(), word.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
        bool has_digit = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits_and_dots && has_digit) return std::string(word);
    }
    return std::nullopt;
}

} // namespace qvn
