/*
 * Reads the feed's JSON reply into a Manifest, with strict types for the keys it uses, and
 * compares dotted versions with the running one. read_manifest relies on parse_json_watching_keys
 * and is_listed to reject a listed key given twice in one object; version_parts turns a version
 * text into four numbers, which is_newer_version compares.
 */
#include "update/manifest.h"

#include "json_util.h"
#include "text.h"
#include "update/status.h"

namespace qvn {

namespace {

// The watched keys are the top-level ones, plus url and signature inside platforms.<name>, where
// the path is two deep.
bool is_listed(const JsonPath& path, const std::string& key) {
    if (path.empty()) return key == "version" || key == "notes" || key == "platforms" || key == "engine";
    if (path.size() == 2 && path[0] == "platforms") return key == "url" || key == "signature";
    return false;
}

// Reads member `key` of `object` as a text into `out`; false when it is there with another type.
bool read_text(const nlohmann::json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    // A missing member leaves out as it was and counts as success, so a required member must be
    // tested with contains first, as version is.
    if (found == object.end()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

} // namespace

std::optional<Manifest> read_manifest(std::string_view text) {
    auto parsed = parse_json_watching_keys(text, is_listed);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& root = *parsed;
    Manifest manifest;
    if (!root.contains("version") || !read_text(root, "version", manifest.version)) return std::nullopt;
    if (!read_text(root, "notes", manifest.notes)) return std::nullopt;
    if (const auto platforms = root.find("platforms"); platforms != root.end()) {
        if (!platforms->is_object()) return std::nullopt;
        for (const auto& [name, entry] : platforms->items()) {
            // Each platform entry must be an object with both url and signature; one bad entry
            // rejects the whole manifest.
            if (!entry.is_object() || !entry.contains("url") || !entry.contains("signature")) return std::nullopt;
            Artifact artifact;
            if (!read_text(entry, "url", artifact.url) || !read_text(entry, "signature", artifact.signature)) {
                return std::nullopt;
            }
            manifest.platforms[name] = std::move(artifact);
        }
    }
    if (const auto engine = root.find("engine"); engine != root.end()) {
        if (!engine->is_object()) return std::nullopt;
        for (const auto& [name, value] : engine->items()) {
            if (!value.is_string()) return std::nullopt;
            manifest.engine[name] = value.get<std::string>();
        }
    }
    return manifest;
}

std::array<std::uint64_t, 4> version_parts(std::string_view version) {
    std::string_view text = trim_white_space(version);
    while (text.starts_with('v')) text.remove_prefix(1);
    text = text.substr(0, text.find_first_of("-+"));
    std::array<std::uint64_t, 4> parts{};
    std::size_t index = 0;
    // At most four parts are read: "v1.2.3-beta" gives 1,2,3,0, "1.x.5" gives 1,0,5,0, and
    // "1.2.3.4.5" gives 1,2,3,4.
    while (index < parts.size()) {
        const auto dot = text.find('.');
        const std::string_view part = trim_white_space(text.substr(0, dot));
        std::uint64_t value = 0;
        bool ok = !part.empty();
        for (const char c : part) {
            if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts[index++] = ok ? value : 0;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

bool is_newer_version(std::string_view version) {
    // std::array compares element by element, so 1.10 is newer than 1.9, and an equal version is
    // not newer.
    return version_parts(version) > version_parts(kRunningVersion);
}

} // namespace qvn
