/*
 * Runs one update check from feed to stage: it fetches and parses the manifest, compares its
 * version with the running one, and when the version is newer it streams this platform's installer
 * into memory, verifies its minisign signature and writes the installer, the signature and the
 * pending record into the stage folder. Every outcome reaches the app only through the update
 * state setters, with progress records during the download. Updates::stage_mu is held only around
 * reading and writing the stage, not during the download or the verification.
 */
#include "update/check.h"

#include <algorithm>
#include <new>
#include <variant>

#include "app.h"
#include "http.h"
#include "state.h"
#include "text.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/stage.h"
#include "update/status.h"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string update_target(std::string_view version) { return "QVN " + std::string(version); }

ProgressJob phase_only(std::string_view version, const char* phase) {
    return ProgressJob{"update", update_target(version), phase, "", std::nullopt};
}

bool allowed_redirect(const std::string& url) { return is_allowed_update_url(url); }

// The installer's bytes, or the failure text.
using Download = std::variant<std::string, const char*>;

// Applies installer_cap twice: to the declared Content-Length before any byte arrives, and to the
// running total on each chunk, so a missing or false length still cannot pass the cap. A callback
// that returns false ends the transfer and leaves its reason in stopped_for.
Download download_update(const AppHandle& app, const std::string& url, std::string_view version) {
    const Limits::Update& limits = app->limits.update;
    std::string bytes;
    std::optional<std::uint64_t> declared;
    const char* stopped_for = nullptr; // set when a callback ended the transfer on purpose
    std::uint64_t received = 0;
    std::uint64_t last_record = 0;
    std::uint64_t next_read_end = limits.read_size;

    // Progress is looked at after each read of read_size bytes (and after the last, shorter
    // one), however the network cuts the body into pieces.
    auto after_read = [&](std::uint64_t at) {
        // progress_step thins the records: a boundary closer than that to the last recorded
        // position is skipped.
        if (at - last_record < limits.progress_step) return;
        set_update_progress(app, download_progress(version, at, declared));
        last_record = at;
    };

    HttpRequest request = HttpRequest::get(url);
    request.redirect_allowed = allowed_redirect;
    request.on_headers = [&](const HttpHeaders& headers) {
        if (const auto length = headers.get("content-length")) declared = read_declared_length(*length);
        if (declared && *declared > limits.installer_cap) {
            stopped_for = update_text::kTooLarge;
            return false;
        }
        try {
            if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
        } catch (const std::exception&) {
            stopped_for = update_text::kNoDownload;
            return false;
        }
        return true;
    };
    const HttpChunkSink sink = [&](std::string_view chunk, const HttpProgress&) {
        if (received + chunk.size() > limits.installer_cap) {
            stopped_for = update_text::kTooLarge;
            return false;
        }
        try {
            bytes.append(chunk);
        } catch (const std::exception&) {
            stopped_for = update_text::kNoDownload;
            return false;
        }
        received += chunk.size();
        // Every boundary this chunk passed is reported in order. With read_size 65536, a first
        // chunk of 100000 bytes reports 65536 and moves the boundary to 131072; a second chunk of
        // 50000 (total 150000) reports 131072 and moves it to 196608.
        while (next_read_end <= received) {
            after_read(next_read_end);
            next_read_end += limits.read_size;
        }
        return true;
    };
    const auto reply = http_agent().stream(request, TimeLimit(limits.installer), sink);
    // The callback's own reason is looked at before the reply, so it wins over the generic text
    // for a failed reply.
    if (stopped_for != nullptr) return stopped_for;
    if (!reply) return reply.error().answered ? update_text::kStopped : update_text::kNoDownload;
    // A body that ends off a boundary gets one last look at its full length; in the example above,
    // at 150000.
    if (received % limits.read_size != 0) after_read(received);
    return bytes;
}

} // namespace

// Each digit is added only after an overflow test: "+512" gives 512, "0" and "" give none, and a
// value above UINT64_MAX gives none instead of wrapping.
std::optional<std::uint64_t> read_declared_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
        length = length * 10 + digit;
    }
    if (length == 0) return std::nullopt;
    return length;
}

ProgressJob download_progress(std::string_view version, std::uint64_t received,
                              std::optional<std::uint64_t> declared) {
    ProgressJob job = phase_only(version, "Downloading\u2026");
    // received is capped at declared, so neither the text nor the percentage passes 100 when the
    // body runs long. Sizes are whole MiB rounded down: 3 MiB of 10 MiB gives "3 MB of 10 MB" and
    // 30.
    if (declared && *declared > 0) {
        const std::uint64_t done = std::min(received, *declared);
        job.size = std::to_string(done / kMiB) + " MB of " + std::to_string(*declared / kMiB) + " MB";
        job.percent = static_cast<std::uint8_t>(done * 100 / *declared);
    } else {
        job.size = std::to_string(received / kMiB) + " MB";
    }
    return job;
}

void check_and_stage_update(const AppHandle& app) {
    const auto config = update_config(app->sealed);
    // Without an update configuration no check can run, so the state becomes unknown rather than
    // failed.
    if (!config) {
        set_update_state(app, UpdateState::unknown, std::nullopt);
        return;
    }
    auto fail = [&](const char* text) { set_update_state(app, UpdateState::failed, text); };
    set_update_state(app, UpdateState::checking, std::nullopt);
    emit_update(app);

    // The manifest. A failure before any reply came is told apart from one while its body
    // was read.
    HttpRequest request = HttpRequest::get(config->feed);
    request.redirect_allowed = allowed_redirect;
    const auto reply = http_agent().fetch(request, TimeLimit(app->limits.update.manifest), app->limits.update.manifest_cap);
    // The offline text is chosen only when nothing answered and the error is a transport one; any
    // other failure, a cut-off body included, gets the no-check text.
    if (!reply) {
        return fail(!reply.error().answered && reply.error().is_transport() ? update_text::kOffline
                                                                             : update_text::kNoCheck);
    }
    if (!is_valid_utf8(reply->body)) return fail(update_text::kNoCheck);
    const auto manifest = read_manifest(reply->body);
    if (!manifest) return fail(update_text::kUnreadable);

    // The time is stored only after a manifest was read, so the scheduler's day-old test counts
    // from the last successful read.
    set_update_checked_at(app, unix_now_or_zero(*app->clock));
    save_settings(app);

    // An equal or older version removes a staged installer under the stage lock, so this cannot
    // race apply_pending_update; the stage is cleared only when a readable record exists.
    if (!is_newer_version(manifest->version)) {
        set_update_available(app, std::nullopt, "");
        set_update_state(app, UpdateState::current, std::nullopt);
        std::lock_guard stage(app->updates.stage_mu);
        if (const auto dir = stage_dir(app); dir && read_pending(*dir)) clear_stage(*dir);
        return;
    }

    const auto artifact = manifest->platforms.find(std::string(kPlatformKey));
    if (artifact == manifest->platforms.end()) return fail(update_text::kNotForThisComputer);
    set_update_available(app, manifest->version, manifest->notes);

    {
        std::lock_guard stage(app->updates.stage_mu);
        const auto dir = stage_dir(app);
        const auto pending = dir ? read_pending(*dir) : std::nullopt;
        if (pending && pending->version == manifest->version) {
            set_update_state(app, UpdateState::ready, std::nullopt);
            return;
        }
    }

    if (!is_allowed_update_url(artifact->second.url)) return fail(update_text::kUnreadable);
    const auto dir = make_stage_dir(app);
    if (!dir) return fail(update_text::kNowhereToSave);

    set_update_state(app, UpdateState::downloading, std::nullopt);
    set_update_progress(app, phase_only(manifest->version, "Downloading\u2026"));
    Download download = download_update(app, artifact->second.url, manifest->version);
    if (const auto* failure = std::get_if<const char*>(&download)) return fail(*failure);
    std::string& bytes = std::get<std::string>(download);

    set_update_progress(app, phase_only(manifest->version, "Checking\u2026"));
    const std::string signature = signature_file_text(artifact->second.signature);
    // The signature is checked in memory, so no bytes reach the stage before they verify.
    if (!verify_minisign(config->key, signature, bytes)) return fail(update_text::kUnsafe);

    // The installer and its signature first, the record last: a record always names a whole,
    // verified installer.
    {
        std::lock_guard stage(app->updates.stage_mu);
        // Whatever was staged before is removed first. A failed write clears the stage again, so
        // no partial installer stays, and the new record starts at zero attempts.
        clear_stage(*dir);
        const std::string name = installer_file_name(manifest->version);
        if (!stage_installer(*dir, name, bytes, signature)) {
            clear_stage(*dir);
            return fail(update_text::kNotSaved);
        }
        if (!write_pending(*dir, Pending{manifest->version, name, manifest->notes, 0})) {
            clear_stage(*dir);
            return fail(update_text::kNotSaved);
        }
    }
    set_update_state(app, UpdateState::ready, std::nullopt);
}

} // namespace qvn
