#pragma once
// The WebKitGTK backend of the web engine.
#include <memory>
#include <string>

#include "app_context.h"
#include "platform/linux/web_engine.h"

namespace qvn::gtk {

// Registers the app's URI scheme (secure, CORS-enabled) on an ephemeral web context that
// serves the context's page map, with the content security policy on every page. Without
// hardware acceleration pages are drawn without GL compositing, and this process opens no GL.
std::unique_ptr<WebEngine> make_webkit_engine(std::shared_ptr<const AppContext> context,
                                              std::string bridge_script, bool hardware_acceleration);

} // namespace qvn::gtk
