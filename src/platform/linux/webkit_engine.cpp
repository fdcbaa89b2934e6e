// WebKitGTK: the app's own URI scheme, the navigation lock, the bridge script and its message
// channel.
#include "platform/linux/webkit_engine.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>

#include "font_stacks.h"
#include "platform/linux/fontconfig_families.h"
#include "platform/posix/scoped_env.h"

namespace qvn::gtk {
namespace {

constexpr const char* kChannel = "qvn";

bool is_app_uri(const char* uri) {
    if (!uri) return false;
    const std::string origin = std::string(kAppOrigin) + "/";
    return std::string_view(uri).substr(0, origin.size()) == origin;
}

// The pages' files, answered from the page map. Style sheets go out with the font families this
// machine lacks left out of the theme's font tokens (see font_stacks.h); what fontconfig says of
// each family is kept for the life of the program.
class PageServer {
public:
    explicit PageServer(std::shared_ptr<const AppContext> context) : context_(std::move(context)) {}

    std::optional<ServedFile> file(const std::string& path) {
        std::optional<ServedFile> file = serve_page(*context_, path);
        if (file && file->content_type.starts_with("text/css")) {
            std::unique_ptr<FontconfigFamilies> fontconfig;  // loaded only for an unknown family
            file->body = drop_absent_font_families(file->body, [&](std::string_view family) {
                auto known = families_.find(family);
                if (known != families_.end()) return known->second;
                if (!fontconfig) fontconfig = std::make_unique<FontconfigFamilies>();
                return families_.emplace(std::string(family), fontconfig->installed(family)).first->second;
            });
        }
        return file;
    }

private:
    std::shared_ptr<const AppContext> context_;
    std::map<std::string, bool, std::less<>> families_;
};

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
    auto& server = *static_cast<PageServer*>(user_data);
    // Only the app's own host is served; the path is the page map key.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedFile> file;
    if (is_app_uri(uri)) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        file = server.file(path);
    }
    if (!file) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    if (file->csp) soup_message_headers_append(headers, "Content-Security-Policy", file->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A page's pending call: answered exactly once, with a refusal when the shell drops it.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
        : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
    ~PendingReply() {
        give(R"({"err":"The call was dropped"})");
        g_object_unref(js_);
        webkit_script_message_reply_unref(reply_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void give(const std::string& answer) {
        if (answered_) return;
        answered_ = true;
        JSCValue* result = jsc_value_new_string(js_, answer.c_str());
        webkit_script_message_reply_return_value(reply_, result);
        g_object_unref(result);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    bool answered_ = false;
};

class WebKitView final : public WebView {
public:
    WebKitView(WebKitWebContext* context, const std::string& bridge_script, bool acceleration,
               WebViewHooks hooks)
        : hooks_(std::move(hooks)) {
        // One user-content manager per view, so a message names its window.
        manager_ = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(
            bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager_, script);
        webkit_user_script_unref(script);
        g_signal_connect(manager_, "script-message-with-reply-received::qvn",
                         G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kChannel,
                                                                               nullptr);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(
            settings, acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", manager_, "settings",
                                             settings, nullptr));
        g_object_unref(settings);
        g_object_ref_sink(view_);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    }

    ~WebKitView() override {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(manager_, this);
        g_object_unref(view_);
        g_object_unref(manager_);
    }

    GtkWidget* widget() override { return GTK_WIDGET(view_); }
    void load(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }
    std::string current_uri() const override {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }
    void run_script(const std::string& script) override {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    void set_transparent(bool transparent) override {
        GdkRGBA colour{1, 1, 1, transparent ? 0.0 : 1.0};
        webkit_web_view_set_background_color(view_, &colour);
    }
    void end_process() override { webkit_web_view_terminate_web_process(view_); }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        const std::string message = text ? text : "";
        g_free(text);
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        auto respond = [pending](const std::string& answer) { pending->give(answer); };
        // A command from a page that is not the app's own is refused.
        if (!is_app_uri(webkit_web_view_get_uri(self->view_))) {
            respond(R"({"err":"Refused: the page is not the app's own"})");
        } else if (self->hooks_.on_message) {
            self->hooks_.on_message(message, respond);
        } else {
            respond(R"({"err":"Refused"})");
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            if (!is_app_uri(webkit_uri_request_get_uri(request))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;  // the default: use
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no new windows
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!self->hooks_.on_load) return;
        if (event == WEBKIT_LOAD_STARTED) self->hooks_.on_load(LoadPhase::Started);
        if (event == WEBKIT_LOAD_FINISHED) self->hooks_.on_load(LoadPhase::Finished);
    }

    WebViewHooks hooks_;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

class WebKitEngine final : public WebEngine {
public:
    WebKitEngine(std::shared_ptr<const AppContext> context, std::string bridge_script, bool acceleration)
        : pages_(std::move(context)), bridge_script_(std::move(bridge_script)), acceleration_(acceleration) {
        // Nothing of the pages is kept on disk: they come from the program itself.
        web_context_ = acceleration_ ? webkit_web_context_new_ephemeral() : new_context_without_gl();
        // A handful of small local pages: no page or resource caches worth their memory.
        webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        const std::string scheme(kAppScheme);
        webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve, &pages_, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    ~WebKitEngine() override { g_object_unref(web_context_); }

    std::unique_ptr<WebView> create_view(WebViewHooks hooks) override {
        return std::make_unique<WebKitView>(web_context_, bridge_script_, acceleration_, std::move(hooks));
    }

private:
    // Without GL compositing the web processes draw in software and hand over plain pictures, so
    // this process has no use for a GL display. WebKit still opens one when the context is made,
    // which maps the whole GL driver (on a machine without a GPU, Mesa's software renderer and
    // LLVM: some 30 MiB). Hiding the EGL vendors for that one call leaves it without; the web
    // processes start later with the environment as it was, and open their own.
    static WebKitWebContext* new_context_without_gl() {
        // Only WebKit's own idle workers run this early, so changing the environment races no one.
        const posix::ScopedEnv no_vendors("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
        return webkit_web_context_new_ephemeral();
    }

    PageServer pages_;
    std::string bridge_script_;
    bool acceleration_ = false;
    WebKitWebContext* web_context_ = nullptr;
};

} // namespace

std::unique_ptr<WebEngine> make_webkit_engine(std::shared_ptr<const AppContext> context,
                                              std::string bridge_script, bool hardware_acceleration) {
    return std::make_unique<WebKitEngine>(std::move(context), std::move(bridge_script), hardware_acceleration);
}

} // namespace qvn::gtk
