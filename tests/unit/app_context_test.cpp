/*
 * Tests for the application context. They cover the permission table that grants each window label
 * certain operations within a group, the fixed content security policy and the page variant that
 * adds script hashes, and the identity and window settings. They also cover building the context
 * on its own stack and serving Brotli-compressed entries from a PageMap by exact key. The compress
 * helper produces real Brotli streams, so the decoder under test has to read them back byte for
 * byte. The last test checks the embedded page map: twelve keys, six script hashes, and each HTML
 * page linking its stylesheets and module script.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>

#include "app_context.h"
#include "fatal.h"
#include "platform/thread.h"

namespace qvn {
namespace {

// Compresses text at the encoder's default quality and window in text mode. The buffer starts at
// the encoder's worst-case bound plus 16 bytes of slack. `size` goes in as the capacity and comes
// back as the number of bytes written.
std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // A failed encode marks the test failed but still returns the trimmed buffer, so the calling
    // test runs on with whatever bytes came out.
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                      BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// The nine group counts sum to the asserted total: 8+4+5+22+8+1+12+4+36 = 100. Changing one
// group's size means changing the total too.
TEST(Permissions, TableHasOneHundredEntriesInNineGroups) {
    PermissionTable table;
    ASSERT_EQ(table.entries().size(), 100u);
    // The map's string_view keys point into the table's entries, which stay alive for this whole
    // scope.
    std::map<std::string_view, int> groups;
    for (const auto& e : table.entries()) ++groups[e.group];
    EXPECT_EQ(groups, (std::map<std::string_view, int>{{"app", 8}, {"event", 4}, {"image", 5},
                                                       {"menu", 22}, {"path", 8},
                                                       {"resources", 1}, {"tray", 12},
                                                       {"webview", 4}, {"window", 36}}));
}

// Each row says whether main, wizard, details and prompt may perform one window operation. Only
// main may hide, maximize or resize-drag. Prompt may only start dragging. An operation the table
// lacks is refused for all four labels.
TEST(Permissions, EachWindowMayDoWhatItsFrameNeeds) {
    PermissionTable table;
    struct Case {
        const char* op;
        bool main, wizard, details, prompt;
    } cases[] = {
        {"close", true, true, true, false},
        {"start_dragging", true, true, true, true},
        {"minimize", true, true, false, false},
        {"hide", true, false, false, false},
        {"maximize", true, false, false, false},
        {"unmaximize", true, false, false, false},
        {"toggle_maximize", true, false, false, false},
        {"start_resize_dragging", true, false, false, false},
        {"is_maximized", true, true, true, false},
        {"inner_size", true, true, true, false},
        {"no_such_operation", false, false, false, false},
    };
    for (const auto& c : cases) {
        // Names the operation in any failure message, since the same four checks repeat for every
        // row.
        SCOPED_TRACE(c.op);
        EXPECT_EQ(table.allows("main", "window", c.op), c.main);
        EXPECT_EQ(table.allows("wizard", "window", c.op), c.wizard);
        EXPECT_EQ(table.allows("details", "window", c.op), c.details);
        EXPECT_EQ(table.allows("prompt", "window", c.op), c.prompt);
    }
}

// Walks every entry to show that the prompt label gets exactly one grant. It also shows that
// labels match exactly: "Main" with a capital, an unknown label and the empty label each get
// nothing.
TEST(Permissions, RatingCardGetsNothingButDraggingAndUnknownLabelsGetNothing) {
    PermissionTable table;
    int prompt_grants = 0;
    for (const auto& e : table.entries()) {
        if (table.allows("prompt", e.group, e.operation)) ++prompt_grants;
        EXPECT_FALSE(table.allows("Main", e.group, e.operation));
        EXPECT_FALSE(table.allows("other", e.group, e.operation));
        EXPECT_FALSE(table.allows("", e.group, e.operation));
    }
    EXPECT_EQ(prompt_grants, 1);
    // The same operation name can be granted to one label and refused to another: details may
    // listen for events, prompt may not.
    EXPECT_FALSE(table.allows("prompt", "event", "listen"));
    EXPECT_TRUE(table.allows("details", "event", "listen"));
    // The group is part of the key: "close" in resources is not "close" in window.
    EXPECT_FALSE(table.allows("prompt", "resources", "close"));
}

// Compared as one exact string, so the ten directives, their order and the "; " separators are all
// fixed.
TEST(AppContext, PolicyIsTheTenDirectivesInOrder) {
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' "
              "'unsafe-inline'; script-src 'self'; font-src 'self'; connect-src 'self' ipc:; "
              "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
}

// The hashes are appended after 'self' inside script-src, space-separated and in the order given.
// Every other directive is identical to the base policy.
TEST(AppContext, PagePolicyAddsTheScriptHashesToScriptSrcOnly) {
    PageMap pages;
    pages.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    const AppContext c = build_app_context(pages);
    EXPECT_EQ(page_csp(c),
              "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' "
              "'unsafe-inline'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; font-src 'self'; "
              "connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'; form-action 'none'");
}

// Built from a default PageMap, so these values come from the context itself and not from any page
// data.
TEST(AppContext, IdentityAndWindows) {
    const AppContext c = build_app_context({});
    EXPECT_EQ(c.identity.identifier, "com.quorvane.app");
    EXPECT_EQ(c.identity.product_name, "Quorvane");
    EXPECT_EQ(c.identity.package_name, "qvn");
    EXPECT_EQ(c.identity.version, "4.1.6");
    EXPECT_EQ(c.identity.semver, (SemVer{4, 1, 6}));
    // rfind with position 0 can only match at the start, so this is a starts-with test: the
    // description must begin with the product name, an em dash and a space.
    EXPECT_EQ(c.identity.description.rfind("Quorvane \u2014 ", 0), 0u);

    // The main window is created hidden, undecorated and transparent, and can be resized and
    // maximized.
    const WindowConfig& m = c.main_window;
    EXPECT_EQ(m.label, "main");
    EXPECT_EQ(m.page, "index.html");
    EXPECT_EQ(m.title, "Quorvane");
    EXPECT_EQ(m.inner_size.width, 900);
    EXPECT_EQ(m.inner_size.height, 660);
    // min_inner_size is optional; the ASSERT stops the test before the dereferences below if it is
    // empty.
    ASSERT_TRUE(m.min_inner_size);
    EXPECT_EQ(m.min_inner_size->width, 780);
    EXPECT_EQ(m.min_inner_size->height, 560);
    EXPECT_FALSE(m.visible);
    EXPECT_FALSE(m.decorations);
    EXPECT_TRUE(m.transparent && m.resizable && m.maximizable && m.focus_on_show && m.centred);
    EXPECT_FALSE(m.skip_taskbar || m.always_on_top);

    EXPECT_EQ(wizard_window_config().title, "Welcome to Quorvane");
    EXPECT_EQ(details_window_config().title, "QVN \u2014 Detailed Answer");
    EXPECT_EQ(prompt_window_config().title, "QVN \u2014 How is it going?");
    // The prompt card is 372 by 148. It does not take focus, is not centred and cannot be resized,
    // but stays on top and out of the taskbar.
    const WindowConfig p = prompt_window_config();
    EXPECT_EQ(p.inner_size.width, 372);
    EXPECT_EQ(p.inner_size.height, 148);
    EXPECT_FALSE(p.focus_on_show || p.centred || p.visible || p.resizable);
    EXPECT_TRUE(p.always_on_top && p.skip_taskbar);
    const WindowConfig d = details_window_config();
    EXPECT_TRUE(d.always_on_top && d.skip_taskbar && d.centred && d.focus_on_show);
    EXPECT_FALSE(wizard_window_config().skip_taskbar);

    // 32 × 32 pixels × 4 bytes of RGBA = 4096 bytes.
    EXPECT_EQ(c.icon.width, 32u);
    EXPECT_EQ(c.icon.height, 32u);
    EXPECT_EQ(c.icon.rgba.size(), 4096u);
}

// The context built on the separate stack must carry the given pages through unchanged and have
// the same identity as a normal build.
TEST(AppContext, BuildsOnItsOwnStack) {
    PageMap pages;
    pages.script_hashes = {"'sha256-x'"};
    const AppContext c = build_app_context_on_own_stack(pages);
    EXPECT_EQ(c.pages.script_hashes, pages.script_hashes);
    EXPECT_EQ(c.identity.version, "4.1.6");
}

// The child must exit with code 101, and its stderr must match "boom", even though fatal_stop runs
// on a separate thread with the context stack size.
TEST(AppContextDeathTest, AFaultInTheBuildEndsTheProcessWith101) {
    // The threadsafe style re-runs the test binary for the child instead of forking the current
    // one, so the helper thread starts in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qvn::run_on_thread_and_wait([] { fatal_stop("boom"); }, kContextStackSize);
        },
        ::testing::ExitedWithCode(101), "boom");
}

TEST(PageMap, ServesByExactKeyWithContentTypeAndPolicyOnPages) {
    const auto html = compress("<!doctype html><p>hi</p>");
    const auto css = compress("body{color:red}");
    const auto js = compress("export const x = 1;");
    // Bytes the decoder refuses. An entry stored under a valid key that fails to decompress is
    // served as nothing.
    const std::vector<std::uint8_t> broken = {0x1b, 0xff, 0x00};
    PageMap pages;
    pages.entries = {{"/index.html", html}, {"/styles/app.css", css}, {"/scripts/main.js", js},
                     {"/broken.html", broken}};
    const AppContext c = build_app_context(pages);

    auto page = serve_page(c, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<!doctype html><p>hi</p>");
    EXPECT_EQ(page->content_type, "text/html");
    // Only the HTML page carries a policy, and it equals the page policy with the script hashes.
    EXPECT_EQ(page->csp, page_csp(c));

    auto style = serve_page(c, "/styles/app.css");
    ASSERT_TRUE(style);
    EXPECT_EQ(style->content_type, "text/css");
    // Stylesheets carry no policy at all; the optional is empty.
    EXPECT_FALSE(style->csp);
    EXPECT_EQ(serve_page(c, "/scripts/main.js")->content_type, "text/javascript");

    // Each miss differs from a stored key in one way: no leading slash, different case, trailing
    // slash, different extension, the root, or an unnormalised ".." path. "/broken.html" is stored
    // but does not decode. Lookup never normalises paths.
    for (const char* miss : {"index.html", "/Index.html", "/index.html/", "/index.htm", "/",
                             "/styles/../index.html", "/broken.html"}) {
        EXPECT_FALSE(serve_page(c, miss)) << miss;
    }
}

TEST(PageMap, BrotliDecodeRefusesDamagedTruncatedAndOversizedStreams) {
    const std::string text(100000, 'q');
    auto packed = compress(text);
    // 100000 repeated characters round-trip exactly.
    EXPECT_EQ(brotli_decode(packed), text);
    // An empty text still makes a valid stream that decodes to an empty string, which is not the
    // same as a refusal.
    EXPECT_EQ(brotli_decode(compress("")), "");

    // Cutting the stream in half must be refused, not decoded as far as it goes.
    auto truncated = packed;
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(brotli_decode(truncated));
    // One extra byte after the end of the stream is refused, so the stream must end exactly where
    // the input ends.
    auto trailing = packed;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decode(trailing));
    EXPECT_FALSE(brotli_decode(std::vector<std::uint8_t>{}));
    // A cap one byte below the decoded length refuses the stream rather than truncating it.
    EXPECT_FALSE(brotli_decode(packed, text.size() - 1));
}

TEST(PageMap, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/a.html"), "text/html");
    EXPECT_EQ(content_type_for("/a.css"), "text/css");
    EXPECT_EQ(content_type_for("/a.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/a.png"), "application/octet-stream");
    // A path with no dot gets the generic type, so "html" only counts as an extension after a dot.
    EXPECT_EQ(content_type_for("/html"), "application/octet-stream");
}

} // namespace
} // namespace qvn

namespace qvn {
namespace {

// Checks the embedded page map against the pages it is expected to ship.
TEST(EmbeddedPages, TheTwelveFilesEachPageWithItsStylesAndModuleScript) {
    const PageMap& pages = embedded_page_map();
    std::vector<std::string> keys;
    for (const auto& e : pages.entries) keys.emplace_back(e.key);
    // Sorting makes the comparison independent of the order in which entries are stored.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"/details.html", "/index.html", "/prompt.html",
                                              "/scripts/details.js", "/scripts/hotkey_picker.js",
                                              "/scripts/main.js", "/scripts/prompt.js", "/scripts/ui.js",
                                              "/scripts/wizard.js",
                                              "/styles/app.css", "/styles/theme.css", "/wizard.html"}));
    ASSERT_EQ(pages.script_hashes.size(), 6u);
    for (const auto& h : pages.script_hashes) {
        // 53 characters = 8 for the "'sha256-" prefix + 44 for the base64 of a 32-byte digest + 1
        // closing quote.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_EQ(h.rfind("'sha256-", 0), 0u) << h;
    }
    EXPECT_EQ(pages.inline_hashes.size(), 4u);
    // Every page's list of inline hashes is empty.
    for (const auto& [page, hashes] : pages.inline_hashes) EXPECT_TRUE(hashes.empty()) << page;

    const AppContext context = build_app_context(pages);
    const std::pair<const char*, const char*> page_scripts[] = {
        {"/index.html", "./scripts/main.js"}, {"/wizard.html", "./scripts/wizard.js"},
        {"/details.html", "./scripts/details.js"}, {"/prompt.html", "./scripts/prompt.js"}};
    // For each page: it must be HTML with the page policy, link theme.css before app.css, and load
    // its own script as a module with a relative src.
    for (const auto& [key, script] : page_scripts) {
        SCOPED_TRACE(key);
        auto page = serve_page(context, key);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->content_type, "text/html");
        EXPECT_EQ(page->csp, page_csp(context));
        const auto theme = page->body.find("./styles/theme.css");
        const auto app = page->body.find("./styles/app.css");
        ASSERT_NE(theme, std::string::npos);
        ASSERT_NE(app, std::string::npos);
        EXPECT_LT(theme, app);
        EXPECT_NE(page->body.find(std::string("<script type=\"module\" src=\"") + script + "\">"),
                  std::string::npos);
    }
    // Scripts are stored minified: no comments, no indentation.
    auto script = serve_page(context, "/scripts/main.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->content_type, "text/javascript");
    // (The event names "qvn://..." are in the code, so a comment is looked for as "// ".)
    EXPECT_EQ(script->body.find("// "), std::string::npos);
    EXPECT_EQ(script->body.find("/*"), std::string::npos);
    // A newline followed by two spaces would show indentation.
    EXPECT_EQ(script->body.find("\n  "), std::string::npos);
    // Confirms the body really is the script, so the absence checks above cannot pass on an empty
    // body.
    EXPECT_NE(script->body.find("app_info"), std::string::npos);
}

} // namespace
} // namespace qvn
