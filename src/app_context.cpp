/*
 * Builds the fixed record the shell starts with and serves the embedded pages from it.
 * build_app_context gathers the identity (with the version string parsed into numbers), the main
 * window's configuration, the base content security policy, the page map and a drawn icon. The
 * other three windows' configurations sit beside it. serve_page later reads the finished context:
 * it decompresses a page-map entry and, for HTML only, attaches the policy widened by the map's
 * script hashes.
 */
#include "app_context.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "fatal.h"
#include "platform/app_dirs.h"
#include "platform/thread.h"

namespace qvn {
namespace {

// Digits build up the current part and each '.' moves to the next part; any other character is
// skipped. So "4.1.6" gives {4, 1, 6}, "1.2-rc3" gives {1, 23, 0}, and an empty string gives all
// zeros.
SemVer parse_version(std::string_view text) {
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t i = 0;
    for (char c : text) {
        if (c == '.') {
            // A third dot stops the scan, so i never indexes past patch and anything after
            // "a.b.c." is ignored.
            if (++i == 3) break;
        } else if (c >= '0' && c <= '9') {
            *parts[i] = *parts[i] * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    return v;
}

std::string joined(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

} // namespace

std::string content_security_policy() {
    // The bridge talks through the web view's own message handlers, so connect-src needs no
    // local origin besides 'self'.
    return "default-src 'self'; img-src 'self' asset: data: blob:; "
           "style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self'; "
           "connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; "
           "frame-ancestors 'none'; form-action 'none'";
}

// The hashes go straight after the directive, so {"'sha256-x'"} turns "script-src 'self';" into
// "script-src 'self' 'sha256-x';". If the directive is absent, or the map has no hashes, the
// policy comes back unchanged.
std::string page_csp(const AppContext& context) {
    std::string extra;
    for (const auto& h : context.pages.script_hashes) {
        extra += ' ';
        extra += h;
    }
    std::string csp = context.csp;
    const std::string_view directive = "script-src 'self'";
    if (auto at = csp.find(directive); at != std::string::npos) {
        csp.insert(at + directive.size(), extra);
    }
    return csp;
}

WindowConfig main_window_config() {
    WindowConfig c;
    c.label = "main";
    c.page = "index.html";
    c.title = std::string(kProductName);
    c.inner_size = {900, 660};
    c.min_inner_size = LogicalSize{780, 560};
    c.centred = true;
    c.visible = false;
    c.decorations = false;
    c.transparent = true;
    c.resizable = true;
    c.maximizable = true;
    return c;
}

WindowConfig wizard_window_config() {
    WindowConfig c;
    c.label = "wizard";
    c.page = "wizard.html";
    c.title = joined("Welcome to ", kProductName);
    c.inner_size = {720, 604};
    c.centred = true;
    c.visible = false;
    c.decorations = false;
    c.transparent = true;
    c.resizable = false;
    return c;
}

WindowConfig details_window_config() {
    WindowConfig c;
    c.label = "details";
    c.page = "details.html";
    c.title = joined(kShortName, " \u2014 Detailed Answer");
    c.inner_size = {460, 420};
    c.centred = true;
    c.visible = false;
    c.decorations = false;
    c.transparent = true;
    c.resizable = false;
    c.always_on_top = true;
    c.skip_taskbar = true;
    return c;
}

WindowConfig prompt_window_config() {
    WindowConfig c;
    c.label = "prompt";
    c.page = "prompt.html";
    c.title = joined(kShortName, " \u2014 How is it going?");
    c.inner_size = {372, 148};
    c.centred = false;
    c.visible = false;
    c.decorations = false;
    c.transparent = true;
    c.resizable = false;
    c.always_on_top = true;
    c.skip_taskbar = true;
    c.focus_on_show = false;
    return c;
}

WindowIcon default_window_icon() {
    // The product mark: a rounded violet square (#6D5AF8 to #3E2BB8 from top-left to
    // bottom-right) with a white dot in the middle.
    WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
    // The icon vector starts zeroed, so a skipped pixel stays fully transparent.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
            // cx and cy give how far the pixel lies into a 6-pixel corner band and are 0
            // elsewhere. A corner pixel is kept only inside a radius of 6 (squared 36); (0,0)
            // gives 36+36=72 and stays transparent.
            const int cx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
            const int cy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
            if (cx * cx + cy * cy > 36) continue;  // outside the rounded corner: transparent
            // t runs from 0 at (0,0) to 62/62 = 1 at (31,31), blending each channel from the start
            // colour to the end colour along the diagonal.
            const double t = (x + y) / 62.0;
            p[0] = static_cast<std::uint8_t>(0x6D + (0x3E - 0x6D) * t);
            p[1] = static_cast<std::uint8_t>(0x5A + (0x2B - 0x5A) * t);
            p[2] = static_cast<std::uint8_t>(0xF8 + (0xB8 - 0xF8) * t);
            p[3] = 0xFF;
            const int dx = x - 16, dy = y - 16;
            // The white dot covers pixels within radius 4 (squared 16) of (16,16).
            if (dx * dx + dy * dy <= 16) p[0] = p[1] = p[2] = 0xFF;
        }
    }
    return icon;
}

AppContext build_app_context(PageMap pages) {
    AppContext c;
    c.identity.identifier = kAppIdentifier;
    c.identity.product_name = std::string(kProductName);
    c.identity.package_name = std::string(kPackageName);
    c.identity.version = QVN_VERSION;
    c.identity.semver = parse_version(QVN_VERSION);
    c.identity.description = joined(joined(kProductName, " \u2014 "), kTagline);
    c.main_window = main_window_config();
    c.csp = content_security_policy();
    c.pages = std::move(pages);
    c.icon = default_window_icon();
    return c;
}

// The lambda writes `built` by reference, and the wait keeps it alive. Both failure paths end the
// process, so the dereference below is reached only after a successful build.
AppContext build_app_context_on_own_stack(const PageMap& pages) {
    std::optional<AppContext> built;
    const bool started = run_on_thread_and_wait(
        [&] {
            try {
                built = build_app_context(pages);
            } catch (...) {
                fatal_stop("QVN: building the application context failed");
            }
        },
        kContextStackSize);
    if (!started) fatal_stop("unable to create thread with 8MiB stack");
    return std::move(*built);
}

// The lookup uses the path exactly as given. A missing entry and a decode failure both give none,
// so a caller cannot tell the two apart.
std::optional<ServedFile> serve_page(const AppContext& context, std::string_view path) {
    const PageEntry* entry = context.pages.find(path);
    if (!entry) return std::nullopt;
    auto body = brotli_decode(entry->brotli);
    if (!body) return std::nullopt;
    ServedFile file{std::move(*body), std::string(content_type_for(path)), std::nullopt};
    // Only HTML responses carry the policy; scripts, styles and images get none.
    if (file.content_type == "text/html") file.csp = page_csp(context);
    return file;
}

} // namespace qvn
