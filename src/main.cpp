// Process entry: the GTK shell needs the X11 backend (global hotkeys and window capture are X11).
#include "http.h"
#include "lib.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/linux_app.h"

int main(int argc, char** argv) {
    qvn::http_global_init(); // before any thread
    auto app = qvn::linux_desktop::make_linux_app(argc, argv);
    qvn::run(app, qvn::linux_desktop::attach_desktop_services);
}
