#include "platform/linux/x11_window_capture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace qvn::x11 {

// One XCB connection and its screen.
class Connection {
public:
    explicit Connection(const std::string& display_name) {
        int screen_number = 0;
        conn_ = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
        if (xcb_connection_has_error(conn_)) return;
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
        if (it.rem > 0) {
            screen_ = it.data;
            screen_number_ = screen_number;
        }
    }
    ~Connection() { xcb_disconnect(conn_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return screen_ != nullptr && !xcb_connection_has_error(conn_); }
    xcb_connection_t* get() const { return conn_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    int screen_number() const { return screen_number_; }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    int screen_number_ = 0;
};

namespace {

// WM_STATE's state value of an iconified (minimised) window (ICCCM 4.1.3.1).
constexpr std::uint32_t kIconicState = 3;

// ---- XCB plumbing -----------------------------------------------------------------------------

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Takes a reply and drops the error that came instead, if any: a failed request is simply none.
template <typename T>
Reply<T> take(T* reply, xcb_generic_error_t* error) {
    std::free(error);
    return Reply<T>(reply);
}


// Atoms looked up without creating them: a name the server has never seen is on no window.
std::vector<xcb_atom_t> atoms(const Connection& c, std::initializer_list<std::string_view> names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (std::string_view name : names) {
        cookies.push_back(xcb_intern_atom(c.get(), 1, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> out;
    for (auto cookie : cookies) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_intern_atom_reply_t> reply = take(xcb_intern_atom_reply(c.get(), cookie, &error), error);
        out.push_back(reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
    }
    return out;
}

// A property of 32-bit items (CARDINAL, WINDOW, ATOM lists); none when it is missing, of another
// format, or the window is gone.
std::optional<std::vector<std::uint32_t>> property32(const Connection& c, xcb_window_t window, xcb_atom_t name) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply = take(
        xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, window, name, XCB_ATOM_ANY, 0, 64), &error),
        error);
    if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<std::uint32_t>(items, items + count);
}

// The window's ancestor that is a child of the root (the window itself when it is one); none
// when the window is gone or is the root.
std::optional<xcb_window_t> top_level(const Connection& c, xcb_window_t window) {
    for (int depth = 0; depth < 64; ++depth) {
        if (window == c.root()) return std::nullopt;
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_query_tree_reply_t> tree =
            take(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), window), &error), error);
        if (!tree) return std::nullopt;
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return window;
        window = tree->parent;
    }
    return std::nullopt;
}

// The window's inside area in root coordinates.
std::optional<ScreenRect> root_rect(const Connection& c, xcb_window_t window) {
    auto geometry_cookie = xcb_get_geometry(c.get(), window);
    auto origin_cookie = xcb_translate_coordinates(c.get(), window, c.root(), 0, 0);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry =
        take(xcb_get_geometry_reply(c.get(), geometry_cookie, &error), error);
    error = nullptr;
    Reply<xcb_translate_coordinates_reply_t> origin =
        take(xcb_translate_coordinates_reply(c.get(), origin_cookie, &error), error);
    if (!geometry || !origin) return std::nullopt;
    return ScreenRect{origin->dst_x, origin->dst_y, origin->dst_x + static_cast<std::int64_t>(geometry->width),
                      origin->dst_y + static_cast<std::int64_t>(geometry->height)};
}

// ---- pixels -----------------------------------------------------------------------------------

struct PixelFormat {
    int bits_per_pixel = 0;
    int scanline_pad = 0;
    bool lsb_first = true;
    std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};

std::optional<PixelFormat> pixel_format(const Connection& c, std::uint8_t depth, xcb_visualid_t visual) {
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    PixelFormat f;
    f.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            f.bits_per_pixel = it.data->bits_per_pixel;
            f.scanline_pad = it.data->scanline_pad;
        }
    }
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem > 0; xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem > 0;
             xcb_depth_next(&depths)) {
            for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == visual) {
                    f.red_mask = v.data->red_mask;
                    f.green_mask = v.data->green_mask;
                    f.blue_mask = v.data->blue_mask;
                }
            }
        }
    }
    const bool known_size = f.bits_per_pixel == 16 || f.bits_per_pixel == 24 || f.bits_per_pixel == 32;
    if (!known_size || f.scanline_pad % 8 != 0 || f.scanline_pad == 0 || f.red_mask == 0 ||
        f.green_mask == 0 || f.blue_mask == 0) {
        return std::nullopt;  // palette visuals and odd formats are not read
    }
    return f;
}

std::uint8_t channel(std::uint32_t value, std::uint32_t mask) {
    const int shift = __builtin_ctz(mask);
    const std::uint32_t max = mask >> shift;
    const std::uint32_t v = (value & mask) >> shift;
    return static_cast<std::uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
}

bool native_format(const PixelFormat& f) {
    return f.bits_per_pixel == 32 && f.lsb_first && f.red_mask == 0xff0000 && f.green_mask == 0xff00 &&
           f.blue_mask == 0xff;
}

// Converts a ZPixmap image of width × height into blue, green, red, ignored at `out` (rows
// `out_stride` bytes apart). False when the data is shorter than the image.
bool to_bgrx(const std::uint8_t* data, std::size_t length, std::uint32_t width, std::uint32_t height,
             const PixelFormat& f, std::uint8_t* out, std::size_t out_stride) {
    const std::size_t bits_per_row = static_cast<std::size_t>(width) * f.bits_per_pixel;
    const std::size_t stride = (bits_per_row + f.scanline_pad - 1) / f.scanline_pad * f.scanline_pad / 8;
    if (height != 0 && length < stride * (height - 1) + bits_per_row / 8) return false;
    const bool native = native_format(f);
    const int bytes = f.bits_per_pixel / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = data + y * stride;
        std::uint8_t* o = out + y * out_stride;
        if (native) {
            std::memcpy(o, in, static_cast<std::size_t>(width) * 4);
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x, in += bytes, o += 4) {
            std::uint32_t v = 0;
            for (int i = 0; i < bytes; ++i) {
                v |= static_cast<std::uint32_t>(in[f.lsb_first ? i : bytes - 1 - i]) << (8 * i);
            }
            o[0] = channel(v, f.blue_mask);
            o[1] = channel(v, f.green_mask);
            o[2] = channel(v, f.red_mask);
            o[3] = 0;
        }
    }
    return true;
}

// GetImage of a drawable area into `out`; the reply, which holds the pixels too, is wiped.
bool get_image(const Connection& c, xcb_drawable_t drawable, xcb_visualid_t visual, std::int16_t x,
               std::int16_t y, std::uint16_t width, std::uint16_t height, std::uint8_t* out,
               std::size_t out_stride) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> image = take(
        xcb_get_image_reply(c.get(),
                            xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width,
                                          height, ~0u),
                            &error),
        error);
    if (!image) return false;
    auto* data = xcb_get_image_data(image.get());
    const int length = xcb_get_image_data_length(image.get());
    const std::optional<PixelFormat> format =
        pixel_format(c, image->depth, image->visual != XCB_NONE ? image->visual : visual);
    const bool done = format && length >= 0 &&
                      to_bgrx(data, static_cast<std::size_t>(length), width, height, *format, out, out_stride);
    OPENSSL_cleanse(data, static_cast<std::size_t>(std::max(length, 0)));
    return done;
}

// A compositing manager owns the _NET_WM_CM_Sn selection of the screen while it runs.
bool composited(const Connection& c) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(c.screen_number());
    const xcb_atom_t selection = atoms(c, {name})[0];
    if (selection == XCB_ATOM_NONE) return false;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_selection_owner_reply_t> owner = take(
        xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), selection), &error), error);
    if (!owner || owner->owner == XCB_WINDOW_NONE) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_composite_id);
    if (ext == nullptr || !ext->present) return false;
    error = nullptr;
    // NameWindowPixmap needs version 0.2.
    Reply<xcb_composite_query_version_reply_t> version = take(
        xcb_composite_query_version_reply(c.get(), xcb_composite_query_version(c.get(), 0, 2), &error), error);
    return version && (version->major_version > 0 || version->minor_version >= 2);
}


} // namespace

// The memory a grab lands in, kept for the program's life and wiped after every use: a shared
// memory segment the X server writes into (MIT-SHM, a memfd passed to the server), else plain
// memory that GetImage replies are converted into. One grab at a time holds it.
struct KeptPixels {
    std::mutex mu;
    bool lent = false;
    // Shared memory, attached on the connection `shm_conn` (none: not attached).
    std::uint8_t* shm = nullptr;
    std::size_t shm_size = 0;
    xcb_shm_seg_t shm_seg = 0;
    const void* shm_conn = nullptr;
    bool shm_refused = false;  // the server cannot take it (no extension, another machine)
    // Plain memory.
    std::unique_ptr<std::uint8_t[]> plain;
    std::size_t plain_size = 0;

    ~KeptPixels() {
        if (shm) {
            OPENSSL_cleanse(shm, shm_size);
            ::munmap(shm, shm_size);
        }
        if (plain) OPENSSL_cleanse(plain.get(), plain_size);
    }
};

namespace {


// Hands out `size` bytes of `at` as the grab's pixels; giving them back wipes them and frees the
// kept memory for the next grab.
LentBytes lend(const std::shared_ptr<KeptPixels>& kept, std::uint8_t* at, std::size_t size) {
    return LentBytes(std::span<std::uint8_t>(at, size), [kept] {
        std::lock_guard lock(kept->mu);
        kept->lent = false;
    });
}

// The kept memory for one grab of `size` bytes, or none when a grab still holds it (the caller
// then makes fresh memory).
bool claim(KeptPixels& kept) {
    std::lock_guard lock(kept.mu);
    if (kept.lent) return false;
    kept.lent = true;
    return true;
}

void unclaim(KeptPixels& kept) {
    std::lock_guard lock(kept.mu);
    kept.lent = false;
}

constexpr std::size_t kShmStep = std::size_t{1} << 20;

// A shared segment of at least `size` bytes attached on `c`; false when the server takes none.
bool ensure_shm(const Connection& c, KeptPixels& kept, std::size_t size) {
    if (kept.shm_refused) return false;
    if (kept.shm && kept.shm_conn == &c && kept.shm_size >= size) return true;
    if (kept.shm) {
        if (kept.shm_conn == &c) xcb_shm_detach(c.get(), kept.shm_seg);
        OPENSSL_cleanse(kept.shm, kept.shm_size);
        ::munmap(kept.shm, kept.shm_size);
        kept.shm = nullptr;
        kept.shm_size = 0;
        kept.shm_conn = nullptr;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_shm_id);
    if (ext == nullptr || !ext->present) {
        kept.shm_refused = true;
        return false;
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_query_version_reply_t> version =
        take(xcb_shm_query_version_reply(c.get(), xcb_shm_query_version(c.get()), &error), error);
    // Passing a file descriptor needs version 1.2.
    if (!version || (version->major_version == 1 && version->minor_version < 2)) {
        kept.shm_refused = true;
        return false;
    }
    const std::size_t bytes = (size + kShmStep - 1) / kShmStep * kShmStep;
    const int fd = ::memfd_create("qvn-capture", MFD_CLOEXEC);
    if (fd < 0) return false;
    void* map = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c.get());
    // XCB closes the descriptor once it is sent.
    xcb_generic_error_t* refused = xcb_request_check(c.get(), xcb_shm_attach_fd_checked(c.get(), seg, fd, 0));
    if (refused != nullptr) {
        std::free(refused);
        ::munmap(map, bytes);
        kept.shm_refused = true;  // e.g. a server on another machine
        return false;
    }
    kept.shm = static_cast<std::uint8_t*>(map);
    kept.shm_size = bytes;
    kept.shm_seg = seg;
    kept.shm_conn = &c;
    return true;
}

// The drawable's area straight into the shared segment; true when it holds native pixels
// (blue, green, red, ignored; rows width × 4 bytes apart) at its start.
bool shm_get_image(const Connection& c, KeptPixels& kept, xcb_drawable_t drawable, xcb_visualid_t visual,
                   std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    if (!ensure_shm(c, kept, size)) return false;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> image =
        take(xcb_shm_get_image_reply(c.get(),
                                     xcb_shm_get_image(c.get(), drawable, x, y, width, height, ~0u,
                                                       XCB_IMAGE_FORMAT_Z_PIXMAP, kept.shm_seg, 0),
                                     &error),
             error);
    if (!image) return false;
    const std::optional<PixelFormat> format =
        pixel_format(c, image->depth, image->visual != XCB_NONE ? image->visual : visual);
    if (!format || !native_format(*format) || image->size < size) {
        OPENSSL_cleanse(kept.shm, std::min<std::size_t>(image->size, kept.shm_size));
        return false;
    }
    return true;
}

// Events and errors of requests that have no reply pile up on a kept connection: drop them.
void drain(const Connection& c) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c.get())) std::free(event);
}

} // namespace

struct X11WindowCapture::Link {
    std::unique_ptr<Connection> connection;
    std::vector<xcb_atom_t> atoms;  // the lookup's atoms, in the order foreground_window reads them
};


X11WindowCapture::X11WindowCapture(std::string display_name, std::int64_t own_pid, bool shared_memory)
    : display_name_(std::move(display_name)), own_pid_(own_pid), shared_memory_(shared_memory),
      link_(std::make_unique<Link>()), kept_(std::make_shared<KeptPixels>()) {
    kept_->shm_refused = !shared_memory;
}

X11WindowCapture::~X11WindowCapture() = default;

void X11WindowCapture::add_own_window(std::uint64_t xid) {
    std::lock_guard lock(own_mutex_);
    own_windows_.insert(xid);
}

void X11WindowCapture::remove_own_window(std::uint64_t xid) {
    std::lock_guard lock(own_mutex_);
    own_windows_.erase(xid);
}

bool X11WindowCapture::is_own_window(std::uint64_t xid) {
    std::lock_guard lock(own_mutex_);
    return own_windows_.count(xid) != 0;
}

// The kept connection, opened again when it broke (the server went away or restarted).
const Connection* X11WindowCapture::connection() {
    Link& link = *link_;
    if (link.connection && link.connection->ok()) return link.connection.get();
    if (link.connection) {
        // The segment belonged to the old connection; the memory is kept and attached anew.
        std::lock_guard lock(kept_->mu);
        kept_->shm_conn = nullptr;
    }
    link.connection.reset();
    auto fresh = std::make_unique<Connection>(display_name_);
    if (!fresh->ok()) return nullptr;
    link.atoms = atoms(*fresh, {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                                "WM_STATE", "_GTK_FRAME_EXTENTS", "_NET_FRAME_EXTENTS"});
    link.connection = std::move(fresh);
    return link.connection.get();
}

ForegroundLookup X11WindowCapture::foreground_window() {
    using Status = ForegroundLookup::Status;
    std::lock_guard link_lock(link_mutex_);
    ForegroundLookup lookup;
    const Connection* connection = this->connection();
    if (connection == nullptr) return {Status::Failed, {}};
    const Connection& c = *connection;
    const auto& a = link_->atoms;
    const xcb_atom_t net_active = a[0], net_pid = a[1], net_state = a[2], net_hidden = a[3],
                     wm_state = a[4], gtk_extents = a[5], net_extents = a[6];
    // The client window in front: the window manager's word, else the input focus.
    xcb_window_t client = XCB_WINDOW_NONE;
    if (auto active = property32(c, c.root(), net_active); active && !active->empty()) {
        client = (*active)[0];
    }
    if (client == XCB_WINDOW_NONE) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_input_focus_reply_t> focus =
            take(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), &error), error);
        if (!focus) return {Status::Failed, {}};
        if (focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
            focus->focus == c.root()) {
            return {Status::None, {}};
        }
        // The focus may sit in a child of the client: the client is the nearest window that the
        // window manager marked with WM_STATE, else the top-level itself.
        xcb_window_t w = focus->focus;
        for (int depth = 0; depth < 64 && w != c.root() && w != XCB_WINDOW_NONE; ++depth) {
            if (property32(c, w, wm_state)) {
                client = w;
                break;
            }
            xcb_generic_error_t* tree_error = nullptr;
            Reply<xcb_query_tree_reply_t> tree =
                take(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), &tree_error), tree_error);
            if (!tree) return {Status::Failed, {}};
            if (tree->parent == tree->root) {
                client = w;
                break;
            }
            w = tree->parent;
        }
        if (client == XCB_WINDOW_NONE) return {Status::None, {}};
    }
    if (client == c.root()) return {Status::None, {}};
    const std::optional<xcb_window_t> frame = top_level(c, client);
    if (!frame) return {Status::Failed, {}};

    ForegroundWindow& window = lookup.window;
    lookup.status = Status::Found;
    window.id = *frame;

    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes = take(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), *frame), &error), error);
    if (!attributes) return {Status::Failed, {}};
    window.minimised = attributes->map_state != XCB_MAP_STATE_VIEWABLE;
    if (auto states = property32(c, client, net_state)) {
        window.minimised |= net_hidden != XCB_ATOM_NONE &&
                            std::find(states->begin(), states->end(), net_hidden) != states->end();
    }
    if (auto state = property32(c, client, wm_state); state && !state->empty()) {
        window.minimised |= (*state)[0] == kIconicState;
    }

    window.ours = is_own_window(client) || is_own_window(*frame);
    if (auto pid = property32(c, client, net_pid); pid && !pid->empty() && own_pid_ != 0) {
        window.ours |= static_cast<std::int64_t>((*pid)[0]) == own_pid_;
    }

    window.bounds = root_rect(c, *frame);
    if (const std::optional<ScreenRect> inside = root_rect(c, client)) {
        // left, right, top, bottom
        if (auto gtk = property32(c, client, gtk_extents); gtk && gtk->size() >= 4) {
            window.frame = ScreenRect{inside->left + (*gtk)[0], inside->top + (*gtk)[2],
                                      inside->right - (*gtk)[1], inside->bottom - (*gtk)[3]};
        } else if (auto net = property32(c, client, net_extents); net && net->size() >= 4) {
            window.frame = ScreenRect{inside->left - (*net)[0], inside->top - (*net)[2],
                                      inside->right + (*net)[1], inside->bottom + (*net)[3]};
        }
    }
    return lookup;
}

std::optional<GrabbedPixels> X11WindowCapture::grab_window(const ForegroundWindow& window) {
    std::lock_guard link_lock(link_mutex_);
    const Connection* connection = this->connection();
    if (connection == nullptr) return std::nullopt;
    const Connection& c = *connection;
    const auto xid = static_cast<xcb_window_t>(window.id);
    auto geometry_cookie = xcb_get_geometry(c.get(), xid);
    auto attributes_cookie = xcb_get_window_attributes(c.get(), xid);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry = take(xcb_get_geometry_reply(c.get(), geometry_cookie, &error), error);
    error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes =
        take(xcb_get_window_attributes_reply(c.get(), attributes_cookie, &error), error);
    if (!geometry || !attributes || geometry->width == 0 || geometry->height == 0) return std::nullopt;

    // With a compositing manager the window draws into its own pixmap, which holds all of it
    // even where other windows cover it.
    std::optional<GrabbedPixels> grabbed;
    if (composited(c)) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c.get());
        xcb_generic_error_t* named =
            xcb_request_check(c.get(), xcb_composite_name_window_pixmap_checked(c.get(), xid, pixmap));
        if (named == nullptr) {
            grabbed = grab(c, pixmap, attributes->visual, 0, 0, geometry->width, geometry->height,
                           geometry->width, geometry->height, 0, 0);
            xcb_free_pixmap(c.get(), pixmap);
        }
        std::free(named);
    }
    if (!grabbed) {
        grabbed = grab(c, xid, attributes->visual, 0, 0, geometry->width, geometry->height, geometry->width,
                       geometry->height, 0, 0);
    }
    drain(c);
    return grabbed;
}

std::optional<GrabbedPixels> X11WindowCapture::grab_screen_area(const ScreenRect& area) {
    if (area.width() <= 0 || area.height() <= 0 || area.width() > 32767 || area.height() > 32767) {
        return std::nullopt;
    }
    std::lock_guard link_lock(link_mutex_);
    const Connection* connection = this->connection();
    if (connection == nullptr) return std::nullopt;
    const Connection& c = *connection;
    const std::int64_t left = std::max<std::int64_t>(area.left, 0);
    const std::int64_t top = std::max<std::int64_t>(area.top, 0);
    const std::int64_t right = std::min<std::int64_t>(area.right, c.screen().width_in_pixels);
    const std::int64_t bottom = std::min<std::int64_t>(area.bottom, c.screen().height_in_pixels);
    // What lies outside the screen stays black.
    auto grabbed = grab(c, c.root(), c.screen().root_visual, static_cast<std::int16_t>(left),
                        static_cast<std::int16_t>(top), static_cast<std::uint16_t>(std::max<std::int64_t>(right - left, 0)),
                        static_cast<std::uint16_t>(std::max<std::int64_t>(bottom - top, 0)),
                        static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height()),
                        static_cast<std::uint32_t>(left - area.left), static_cast<std::uint32_t>(top - area.top));
    drain(c);
    return grabbed;
}

// The drawable's area (x, y, width × height) placed at (at_x, at_y) of a picture of
// out_width × out_height whose other pixels are black. The pixels are lent from the kept memory
// when it is free, else they are the grab's own.
std::optional<GrabbedPixels> X11WindowCapture::grab(const Connection& c, std::uint32_t drawable,
                                                    std::uint32_t visual, std::int16_t x, std::int16_t y,
                                                    std::uint16_t width, std::uint16_t height,
                                                    std::uint32_t out_width, std::uint32_t out_height,
                                                    std::uint32_t at_x, std::uint32_t at_y) {
    GrabbedPixels px;
    px.width = out_width;
    px.height = out_height;
    const std::size_t size = static_cast<std::size_t>(out_width) * out_height * 4;
    const std::size_t stride = static_cast<std::size_t>(out_width) * 4;
    const bool whole = at_x == 0 && at_y == 0 && width == out_width && height == out_height;
    KeptPixels& kept = *kept_;
    if (claim(kept)) {
        // The server writes the pixels straight into the shared segment.
        if (whole && shm_get_image(c, kept, drawable, visual, x, y, width, height)) {
            px.lent = lend(kept_, kept.shm, size);
            return px;
        }
        std::uint8_t* plain = nullptr;
        try {
            if (kept.plain_size < size) {
                if (kept.plain) OPENSSL_cleanse(kept.plain.get(), kept.plain_size);
                kept.plain.reset();
                kept.plain_size = 0;
                kept.plain.reset(new std::uint8_t[size]);
                kept.plain_size = size;
            }
            plain = kept.plain.get();
        } catch (const std::bad_alloc&) {
        }
        if (plain != nullptr) {
            if (!whole) std::memset(plain, 0, size);
            px.lent = lend(kept_, plain, size);
            if (width == 0 || height == 0 ||
                get_image(c, drawable, visual, x, y, width, height, plain + at_y * stride + at_x * 4, stride)) {
                return px;
            }
            return std::nullopt;  // the lent bytes go back wiped
        }
        unclaim(kept);
    }
    std::optional<SecureBuffer> pixels = try_make_secure_buffer(size);
    if (!pixels) return std::nullopt;
    px.bgrx = std::move(*pixels);
    if (width == 0 || height == 0 ||
        get_image(c, drawable, visual, x, y, width, height, px.bgrx.data() + at_y * stride + at_x * 4, stride)) {
        return px;
    }
    return std::nullopt;
}

} // namespace qvn::x11
