#pragma once
// The provider registry: which AI command-line tools are on this computer and signed in, how to
// start them, their model lists and versions, and whether the local Ollama server runs.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider/ids.h"
#include "setup/launch_spec.h"

namespace qvn {

// One model choice of a provider.
struct Variant {
    std::string slug;
    std::string label;
    std::string note;
    bool operator==(const Variant&) const = default;
};

// One scanned provider. Installed means having an entry: a tool always has a launch, ollama never.
struct ProviderEntry {
    std::optional<LaunchSpec> launch;
    bool connected = false;
    ProviderId id = ProviderId::claude;
    bool operator==(const ProviderEntry&) const = default;
};

// The model information of one provider.
struct ProviderModels {
    std::vector<Variant> variants;
    std::optional<std::string> version;
    bool operator==(const ProviderModels&) const = default;
};

// Managed state object for the whole run. Each lock is held only for one copy or replacement,
// never while a tool runs; scans may overlap and the last writer wins.
class Registry {
public:
    std::vector<ProviderEntry> entries() const;
    void replace_entries(std::vector<ProviderEntry> entries);
    std::optional<ProviderEntry> find(ProviderId id) const;

    std::optional<ProviderModels> models(ProviderId id) const;
    bool has_models(ProviderId id) const;
    void set_models(ProviderId id, ProviderModels models);
    void clear_models();

    // Set by the first model-list refresh; from then on every scan refreshes the lists too.
    std::atomic<bool> discovery{false};
    // Set by the first scan that stored its result.
    std::atomic<bool> scanned{false};

private:
    mutable std::mutex entries_mu_;
    std::vector<ProviderEntry> entries_;
    mutable std::mutex models_mu_;
    std::map<ProviderId, ProviderModels> models_;
};

} // namespace qvn
