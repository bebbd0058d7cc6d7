// Every difference between the GTK and WebKitGTK versions we build against, in one place. The shell
// targets GTK 3 with WebKitGTK's 4.1 API (2.40 or newer); the branches below keep the 4.0 API and the
// 6.0 API's changed signatures out of the shell's own code.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the GTK shell needs WebKitGTK 2.40 or newer (webkit_web_view_call_async_javascript_function)"
#endif

namespace shell::gtk_compat {

// A web context with its own storage folders. (The 6.0 API moves storage to WebKitNetworkSession.)
inline WebKitWebContext* new_web_context(std::string const& data_dir, std::string const& cache_dir)
{
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

// Where WebKit finds the modules it loads into the context's page processes; before the first page.
// (The 6.0 API names it webkit_web_context_set_web_process_extensions_directory.)
inline void set_page_extensions_dir(WebKitWebContext* context, char const* dir)
{
    webkit_web_context_set_web_extensions_directory(context, dir);
}

// The text a page posted through a script message handler; nullopt when it posted something else.
// The 4.1 API hands a WebKitJavascriptResult to the handler, the 6.0 API a JSCValue.
using ScriptMessage = WebKitJavascriptResult;
inline std::optional<std::string> message_text(ScriptMessage* message)
{
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!value || !jsc_value_is_string(value))
        return std::nullopt;
    g_autofree char* text = jsc_value_to_string(value);
    return std::string(text ? text : "");
}

// Runs the application's own script in the page; failures are the page's business.
inline void evaluate(WebKitWebView* view, std::string const& script)
{
    webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Calls window.__lumenfold.receive(message) with the text as an argument: the text is data, never
// part of the script.
inline void call_receive(WebKitWebView* view, std::string const& message, GAsyncReadyCallback done, gpointer data)
{
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "message", g_variant_new_string(message.c_str()));
    // WebKit reads the arguments without taking the floating reference, which would leave every
    // message behind; we hold our own and drop it once the call has them.
    g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_dict_end(&dict));
    static constexpr char body[] = "window.__lumenfold.receive(message)";
    webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, done, data);
}

inline bool call_receive_finish(WebKitWebView* view, GAsyncResult* result, GError** error)
{
    g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(view, result, error);
    return value != nullptr;
}

inline constexpr char k_content_security_policy[] = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                                                    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
                                                    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Answers a request of the custom scheme with a status, a MIME type and a body. The type also goes
// into the headers, where fetch() reads it, and the page may not second-guess it. (The 4.0 API's
// headers are libsoup 2's; 4.1 and 6.0 use libsoup 3.)
inline void finish_scheme_request(WebKitURISchemeRequest* request, unsigned status, char const* reason, char const* mime, GBytes* body)
{
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime);
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // The pages load only their own files and talk to nothing but the back end's bridge: no remote
    // connection, image or script, and no inline script.
    soup_message_headers_replace(headers, "Content-Security-Policy", k_content_security_policy);
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}
