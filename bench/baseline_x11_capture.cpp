// The X11 backend as it stood before it kept its connection and memory (see baseline.h).
#include "baseline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace qvn::bench::baseline {
namespace {

// WM_STATE's state value of an iconified (minimised) window (ICCCM 4.1.3.1).
constexpr std::uint32_t kIconicState = 3;

// ---- XCB plumbing -----------------------------------------------------------------------------

struct FreeDeleter {
    // XCB hands out replies and errors from malloc, so every Reply is released with std::free
    // rather than delete.
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Takes a reply and drops the error that came instead, if any: a failed request is simply none.
template <typename T>
Reply<T> take(T* reply, xcb_generic_error_t* error) {
    // The error is freed at once and only the reply, which is null when the request failed, lives
    // on, so each caller checks the reply alone.
    std::free(error);
    return Reply<T>(reply);
}

// Owns one XCB connection for the length of one capture call; each public method of
// X11WindowCapture opens its own and the destructor closes it, so nothing about the display is
// kept between calls.
class Connection {
public:
    // xcb_connect reports the default screen number, and the roots are walked to that index; if
    // the server lists fewer screens, screen_ stays null and ok() is false.
    explicit Connection(const std::string& display_name) {
        int screen_number = 0;
        conn_ = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
        // A failed connection still gets disconnected by the destructor, since conn_ is kept
        // whatever happens.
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

    // screen(), root() and screen_number() read through screen_, so they may only be used after
    // ok() returned true.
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

// Atoms looked up without creating them: a name the server has never seen is on no window.
std::vector<xcb_atom_t> atoms(const Connection& c, std::initializer_list<std::string_view> names) {
    // Every InternAtom request goes out before any reply is awaited, so a whole list costs one
    // round trip; the 1 asks only for atoms that already exist.
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (std::string_view name : names) {
        cookies.push_back(xcb_intern_atom(c.get(), 1, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> out;
    for (auto cookie : cookies) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_intern_atom_reply_t> reply = take(xcb_intern_atom_reply(c.get(), cookie, &error), error);
        // The result keeps the order of `names`, with XCB_ATOM_NONE standing for a name the server
        // does not know or a failed request.
        out.push_back(reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
    }
    return out;
}

// A property of 32-bit items (CARDINAL, WINDOW, ATOM lists); none when it is missing, of another
// format, or the window is gone.
std::optional<std::vector<std::uint32_t>> property32(const Connection& c, xcb_window_t window, xcb_atom_t name) {
    // A missing atom means the property cannot be on any window, so no request is sent.
    if (name == XCB_ATOM_NONE) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    // Reads from offset 0 at most 64 items of 32 bits, of any type, without deleting the property;
    // longer lists are cut to their first 64 items.
    Reply<xcb_get_property_reply_t> reply = take(
        xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, window, name, XCB_ATOM_ANY, 0, 64), &error),
        error);
    // A reply type of XCB_ATOM_NONE is how the server says the property is not set.
    if (!reply || reply->format != 32 || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes, hence the division: 16 bytes give 4 items.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<std::uint32_t>(items, items + count);
}

// The window's ancestor that is a child of the root (the window itself when it is one); none
// when the window is gone or is the root.
std::optional<xcb_window_t> top_level(const Connection& c, xcb_window_t window) {
    // Climbs at most 64 parents, so a very deep or looping tree ends in none rather than an
    // endless walk.
    for (int depth = 0; depth < 64; ++depth) {
        if (window == c.root()) return std::nullopt;
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_query_tree_reply_t> tree =
            take(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), window), &error), error);
        if (!tree) return std::nullopt;
        // A parent equal to the root marks the current window as the top-level.
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return window;
        window = tree->parent;
    }
    return std::nullopt;
}

// The window's inside area in root coordinates.
std::optional<ScreenRect> root_rect(const Connection& c, xcb_window_t window) {
    // Both requests are sent before either reply is awaited, saving a round trip.
    auto geometry_cookie = xcb_get_geometry(c.get(), window);
    auto origin_cookie = xcb_translate_coordinates(c.get(), window, c.root(), 0, 0);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry =
        take(xcb_get_geometry_reply(c.get(), geometry_cookie, &error), error);
    error = nullptr;
    Reply<xcb_translate_coordinates_reply_t> origin =
        take(xcb_translate_coordinates_reply(c.get(), origin_cookie, &error), error);
    if (!geometry || !origin) return std::nullopt;
    // Right and bottom lie one past the area: origin (100, 50) with 800 × 600 gives left 100, top
    // 50, right 900, bottom 650.
    return ScreenRect{origin->dst_x, origin->dst_y, origin->dst_x + static_cast<std::int64_t>(geometry->width),
                      origin->dst_y + static_cast<std::int64_t>(geometry->height)};
}

// ---- pixels -----------------------------------------------------------------------------------

struct PixelFormat {
    // Filled from the server setup by pixel_format; to_bgrx relies on masks being non-zero and the
    // pad being a whole number of bytes.
    int bits_per_pixel = 0;
    int scanline_pad = 0;
    bool lsb_first = true;
    std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
};

// Bits per pixel and pad come from the pixmap format of the image's depth, the masks from the
// visual with that id on any screen; on several matches the last one wins.
std::optional<PixelFormat> pixel_format(const Connection& c, std::uint8_t depth, xcb_visualid_t visual) {
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    PixelFormat f;
    // One byte order holds for every image the server sends.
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
    // Anything without a known pixel size, a byte-aligned pad and three colour masks is refused
    // here, which also keeps channel() from seeing a zero mask.
    const bool known_size = f.bits_per_pixel == 16 || f.bits_per_pixel == 24 || f.bits_per_pixel == 32;
    if (!known_size || f.scanline_pad % 8 != 0 || f.scanline_pad == 0 || f.red_mask == 0 ||
        f.green_mask == 0 || f.blue_mask == 0) {
        return std::nullopt;  // palette visuals and odd formats are not read
    }
    return f;
}

// Shifts the masked field down and stretches it to 0–255 with rounding; for a 5-bit red mask
// 0xf800, a field value of 16 gives (16 × 255 + 15) / 31 = 132, and 31 gives 255.
std::uint8_t channel(std::uint32_t value, std::uint32_t mask) {
    const int shift = __builtin_ctz(mask);
    const std::uint32_t max = mask >> shift;
    const std::uint32_t v = (value & mask) >> shift;
    return static_cast<std::uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
}

// Converts a ZPixmap image of width × height into blue, green, red, ignored at `out` (rows
// `out_stride` bytes apart). False when the data is shorter than the image.
bool to_bgrx(const std::uint8_t* data, std::size_t length, std::uint32_t width, std::uint32_t height,
             const PixelFormat& f, std::uint8_t* out, std::size_t out_stride) {
    // The server pads each row to scanline_pad bits: 3 pixels at 24 bits with a 32-bit pad make 72
    // bits, rounded to 96, so rows lie 12 bytes apart.
    const std::size_t bits_per_row = static_cast<std::size_t>(width) * f.bits_per_pixel;
    const std::size_t stride = (bits_per_row + f.scanline_pad - 1) / f.scanline_pad * f.scanline_pad / 8;
    // The last row need not carry its padding, so only its pixel bytes are required.
    if (height != 0 && length < stride * (height - 1) + bits_per_row / 8) return false;
    // In this layout each pixel already sits in memory as blue, green, red, pad, so whole rows are
    // copied, the fourth byte as the server sent it.
    const bool native = f.bits_per_pixel == 32 && f.lsb_first && f.red_mask == 0xff0000 &&
                        f.green_mask == 0xff00 && f.blue_mask == 0xff;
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
                // The pixel's bytes are put together in the server's byte order, so v holds the
                // same value for either order.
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
    // GetImage in ZPixmap form with every plane asked for; the reply carries the pixels in the
    // server's layout.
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
    // A negative length from the reply counts as a failure instead of being cast to a huge size.
    const bool done = format && length >= 0 &&
                      to_bgrx(data, static_cast<std::size_t>(length), width, height, *format, out, out_stride);
    // The pixel data is wiped whether or not the conversion worked, before the reply is freed on
    // return.
    OPENSSL_cleanse(data, static_cast<std::size_t>(std::max(length, 0)));
    return done;
}

// A compositing manager owns the _NET_WM_CM_Sn selection of the screen while it runs.
bool composited(const Connection& c) {
    // The selection's name carries the screen number, for example _NET_WM_CM_S0 for screen 0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(c.screen_number());
    const xcb_atom_t selection = atoms(c, {name})[0];
    if (selection == XCB_ATOM_NONE) return false;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_selection_owner_reply_t> owner = take(
        xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), selection), &error), error);
    if (!owner || owner->owner == XCB_WINDOW_NONE) return false;
    // Without the Composite extension on the server, a running compositing manager is of no use
    // here.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_composite_id);
    if (ext == nullptr || !ext->present) return false;
    error = nullptr;
    // NameWindowPixmap needs version 0.2.
    Reply<xcb_composite_query_version_reply_t> version = take(
        xcb_composite_query_version_reply(c.get(), xcb_composite_query_version(c.get(), 0, 2), &error), error);
    // Any major version above 0, or 0.2 and later, is enough.
    return version && (version->major_version > 0 || version->minor_version >= 2);
}

} // namespace

X11WindowCapture::X11WindowCapture(std::string display_name, std::int64_t own_pid)
    : display_name_(std::move(display_name)), own_pid_(own_pid) {}

// Opens its own connection; the atom list below costs one round trip, and a failed connection or a
// failed query of the window tree counts as Failed, not None.
ForegroundLookup X11WindowCapture::foreground_window() {
    using Status = ForegroundLookup::Status;
    ForegroundLookup lookup;
    Connection c(display_name_);
    if (!c.ok()) return {Status::Failed, {}};
    const auto a = atoms(c, {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                             "WM_STATE", "_GTK_FRAME_EXTENTS", "_NET_FRAME_EXTENTS"});
    const xcb_atom_t net_active = a[0], net_pid = a[1], net_state = a[2], net_hidden = a[3],
                     wm_state = a[4], gtk_extents = a[5], net_extents = a[6];

    // The client window in front: the window manager's word, else the input focus.
    xcb_window_t client = XCB_WINDOW_NONE;
    // The window manager's _NET_ACTIVE_WINDOW on the root is tried first; an empty or missing list
    // falls through to the input focus.
    if (auto active = property32(c, c.root(), net_active); active && !active->empty()) {
        client = (*active)[0];
    }
    if (client == XCB_WINDOW_NONE) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_input_focus_reply_t> focus =
            take(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), &error), error);
        // A failed focus query is Failed, while focus on nothing, on PointerRoot or on the root
        // itself means there is no window to read.
        if (!focus) return {Status::Failed, {}};
        if (focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
            focus->focus == c.root()) {
            return {Status::None, {}};
        }
        // The focus may sit in a child of the client: the client is the nearest window that the
        // window manager marked with WM_STATE, else the top-level itself.
        xcb_window_t w = focus->focus;
        // The walk stops at 64 levels, at the root or at no window.
        for (int depth = 0; depth < 64 && w != c.root() && w != XCB_WINDOW_NONE; ++depth) {
            if (property32(c, w, wm_state)) {
                client = w;
                break;
            }
            xcb_generic_error_t* tree_error = nullptr;
            Reply<xcb_query_tree_reply_t> tree =
                take(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), &tree_error), tree_error);
            if (!tree) return {Status::Failed, {}};
            // A top-level without WM_STATE is taken as the client itself.
            if (tree->parent == tree->root) {
                client = w;
                break;
            }
            w = tree->parent;
        }
        // Ending the walk at the depth limit or the root without a client means no window.
        if (client == XCB_WINDOW_NONE) return {Status::None, {}};
    }
    if (client == c.root()) return {Status::None, {}};
    // The top-level ancestor is what gets grabbed and measured; when a reparenting window manager
    // wraps the client, it is the manager's frame window.
    const std::optional<xcb_window_t> frame = top_level(c, client);
    if (!frame) return {Status::Failed, {}};

    ForegroundWindow& window = lookup.window;
    lookup.status = Status::Found;
    window.id = *frame;

    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes = take(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), *frame), &error), error);
    if (!attributes) return {Status::Failed, {}};
    // Any of three signs marks the window as minimised: a frame that is not viewable, the hidden
    // state in _NET_WM_STATE, or the iconic state in WM_STATE.
    window.minimised = attributes->map_state != XCB_MAP_STATE_VIEWABLE;
    if (auto states = property32(c, client, net_state)) {
        window.minimised |= net_hidden != XCB_ATOM_NONE &&
                            std::find(states->begin(), states->end(), net_hidden) != states->end();
    }
    if (auto state = property32(c, client, wm_state); state && !state->empty()) {
        window.minimised |= (*state)[0] == kIconicState;
    }

    // is_own_window returns false in this class, so only the _NET_WM_PID match can set `ours`, and
    // an own_pid_ of 0 turns that off.
    window.ours = is_own_window(client) || is_own_window(*frame);
    if (auto pid = property32(c, client, net_pid); pid && !pid->empty() && own_pid_ != 0) {
        window.ours |= static_cast<std::int64_t>((*pid)[0]) == own_pid_;
    }

    // Bounds are the whole top-level; frame is the client's area moved by whichever extents
    // property is set, and stays unset when neither is or the client cannot be measured.
    window.bounds = root_rect(c, *frame);
    if (const std::optional<ScreenRect> inside = root_rect(c, client)) {
        // left, right, top, bottom
        if (auto gtk = property32(c, client, gtk_extents); gtk && gtk->size() >= 4) {
            // _GTK_FRAME_EXTENTS lie inside the client, so they shrink it: inside 0, 0, 1000, 800
            // with extents 10, 10, 5, 15 gives 10, 5, 990, 785.
            window.frame = ScreenRect{inside->left + (*gtk)[0], inside->top + (*gtk)[2],
                                      inside->right - (*gtk)[1], inside->bottom - (*gtk)[3]};
        } else if (auto net = property32(c, client, net_extents); net && net->size() >= 4) {
            // _NET_FRAME_EXTENTS lie outside the client, so they grow its area by the decorations.
            window.frame = ScreenRect{inside->left - (*net)[0], inside->top - (*net)[2],
                                      inside->right + (*net)[1], inside->bottom + (*net)[3]};
        }
    }
    return lookup;
}

// Geometry and attributes of the top-level are asked for together; a zero-sized window, a failed
// reply or a failed allocation gives none.
std::optional<GrabbedPixels> X11WindowCapture::grab_window(const ForegroundWindow& window) {
    Connection c(display_name_);
    if (!c.ok()) return std::nullopt;
    const auto xid = static_cast<xcb_window_t>(window.id);
    auto geometry_cookie = xcb_get_geometry(c.get(), xid);
    auto attributes_cookie = xcb_get_window_attributes(c.get(), xid);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry = take(xcb_get_geometry_reply(c.get(), geometry_cookie, &error), error);
    error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes =
        take(xcb_get_window_attributes_reply(c.get(), attributes_cookie, &error), error);
    if (!geometry || !attributes || geometry->width == 0 || geometry->height == 0) return std::nullopt;

    GrabbedPixels px;
    px.width = geometry->width;
    px.height = geometry->height;
    // The buffer is width × height × 4 bytes, one blue, green, red, pad quad per pixel, rows
    // packed without padding.
    std::optional<SecureBuffer> pixels = try_make_secure_buffer(static_cast<std::size_t>(px.width) * px.height * 4);
    if (!pixels) return std::nullopt;
    px.bgrx = std::move(*pixels);
    const std::size_t stride = static_cast<std::size_t>(px.width) * 4;

    // With a compositing manager the window draws into its own pixmap, which holds all of it
    // even where other windows cover it.
    if (composited(c)) {
        // The checked request waits for the server's answer, so a window that cannot be named is
        // known before any pixels are asked for.
        const xcb_pixmap_t pixmap = xcb_generate_id(c.get());
        xcb_generic_error_t* named =
            xcb_request_check(c.get(), xcb_composite_name_window_pixmap_checked(c.get(), xid, pixmap));
        if (named == nullptr) {
            const bool done = get_image(c, pixmap, attributes->visual, 0, 0, geometry->width,
                                        geometry->height, px.bgrx.data(), stride);
            // The named pixmap is released whether or not the read worked.
            xcb_free_pixmap(c.get(), pixmap);
            if (done) return px;
        }
        // When naming or reading the pixmap failed, the window itself is read directly below;
        // freeing a null error does nothing.
        std::free(named);
    }
    // A direct GetImage of the window returns what the server holds for it; under the X protocol,
    // parts covered by other windows are undefined unless backing store keeps them.
    if (get_image(c, xid, attributes->visual, 0, 0, geometry->width, geometry->height, px.bgrx.data(), stride)) {
        return px;
    }
    return std::nullopt;
}

std::optional<GrabbedPixels> X11WindowCapture::grab_screen_area(const ScreenRect& area) {
    // GetImage takes 16-bit signed coordinates and sizes, so wider or taller areas are refused up
    // front.
    if (area.width() <= 0 || area.height() <= 0 || area.width() > 32767 || area.height() > 32767) {
        return std::nullopt;
    }
    Connection c(display_name_);
    if (!c.ok()) return std::nullopt;
    GrabbedPixels px;
    px.width = static_cast<std::uint32_t>(area.width());
    px.height = static_cast<std::uint32_t>(area.height());
    // What lies outside the screen stays black.
    std::optional<SecureBuffer> pixels = try_make_secure_buffer(static_cast<std::size_t>(px.width) * px.height * 4);
    if (!pixels) return std::nullopt;
    px.bgrx = std::move(*pixels);
    // The requested area is clipped to the screen; an area wholly off screen comes back as the
    // untouched buffer without any request.
    const std::int64_t left = std::max<std::int64_t>(area.left, 0);
    const std::int64_t top = std::max<std::int64_t>(area.top, 0);
    const std::int64_t right = std::min<std::int64_t>(area.right, c.screen().width_in_pixels);
    const std::int64_t bottom = std::min<std::int64_t>(area.bottom, c.screen().height_in_pixels);
    if (right <= left || bottom <= top) return px;
    const std::size_t stride = static_cast<std::size_t>(px.width) * 4;
    // The read starts where the clipped area falls in the buffer: with area.left at -100, left
    // becomes 0 and the write starts 100 pixels, 400 bytes, into each row.
    std::uint8_t* out = px.bgrx.data() + static_cast<std::size_t>(top - area.top) * stride +
                        static_cast<std::size_t>(left - area.left) * 4;
    // The casts hold because the clipped sides lie within the checked area size and the screen's
    // extent.
    if (!get_image(c, c.root(), c.screen().root_visual, static_cast<std::int16_t>(left),
                   static_cast<std::int16_t>(top), static_cast<std::uint16_t>(right - left),
                   static_cast<std::uint16_t>(bottom - top), out, stride)) {
        return std::nullopt;
    }
    return px;
}

} // namespace qvn::bench::baseline
