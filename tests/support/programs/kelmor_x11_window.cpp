// Drives a program's top-level windows on an X display the way an operator and a window manager
// would, for the process tests that run the real program under Xvfb:
//   kelmor_x11_window wait <title> <timeout ms>   a mapped window with that title exists (prints
//                                                 the milliseconds it took)
//   kelmor_x11_window manager <timeout ms>        a window manager runs (prints its name)
//   kelmor_x11_window close <title>               asks it to close as its close button does:
//                                                 through the window manager when one runs,
//                                                 else WM_DELETE_WINDOW as one would send it
//   kelmor_x11_window key <title> <Return|Escape|Tab|space>
//                                                 presses and releases the key in it
//   kelmor_x11_window click-red <title>           clicks what it draws in red (1: nothing red)
//   kelmor_x11_window shot <title> <file.png>     saves what it shows
// Exit code 0 on success, 1 when the window (or the window manager) is not there, 2 for a usage
// or display error.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<std::string> textProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!reply || reply->format != 8) return std::nullopt;
    const int length = xcb_get_property_value_length(reply.get());
    if (length <= 0) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(length));
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The mapped top-level window with the title: a child of the root without a window manager,
// or inside the frame a window manager put around it (a child of a child of the root).
std::optional<xcb_window_t> findWindowUnder(xcb_connection_t* c, xcb_window_t parent,
                                            const std::string& title, int depth) {
    const xcb_atom_t netName = atomNamed(c, "_NET_WM_NAME");
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> name = textProperty(c, children[i], netName);
        if (!name) name = textProperty(c, children[i], XCB_ATOM_WM_NAME);
        if (name && *name == title && viewable(c, children[i])) return children[i];
    }
    if (depth <= 1) return std::nullopt;
    for (int i = 0; i < count; ++i) {
        if (!viewable(c, children[i])) continue;
        if (auto found = findWindowUnder(c, children[i], title, depth - 1)) return found;
    }
    return std::nullopt;
}

std::optional<xcb_window_t> findWindow(xcb_connection_t* c, xcb_window_t root,
                                       const std::string& title) {
    return findWindowUnder(c, root, title, 3);
}

std::optional<xcb_keycode_t> keycodeOf(xcb_connection_t* c, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr));
    if (!mapping) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
        for (int k = 0; k < perCode; ++k) {
            if (syms[code * perCode + k] == keysym)
                return static_cast<xcb_keycode_t>(setup->min_keycode + code);
        }
    }
    return std::nullopt;
}

std::optional<xcb_window_t> windowProperty(xcb_connection_t* c, xcb_window_t w,
                                           xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, property, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

// The name of the window manager that runs, as it announces itself on the root window.
std::optional<std::string> windowManager(xcb_connection_t* c, xcb_window_t root) {
    const std::optional<xcb_window_t> check =
        windowProperty(c, root, atomNamed(c, "_NET_SUPPORTING_WM_CHECK"));
    if (!check) return std::nullopt;
    std::optional<std::string> name = textProperty(c, *check, atomNamed(c, "_NET_WM_NAME"));
    return name ? name : std::string("unnamed");
}

bool managerCloses(xcb_connection_t* c, xcb_window_t root) {
    if (!windowManager(c, root)) return false;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atomNamed(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096),
        nullptr));
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    const xcb_atom_t close = atomNamed(c, "_NET_CLOSE_WINDOW");
    return std::find(atoms, atoms + count, close) != atoms + count;
}

void sendClose(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    if (managerCloses(c, root)) {
        // The window manager's own close, as its close button does it (source 2: the user).
        event.type = atomNamed(c, "_NET_CLOSE_WINDOW");
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = 2;
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    } else {
        event.type = atomNamed(c, "WM_PROTOCOLS");
        event.data.data32[0] = atomNamed(c, "WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    }
    xcb_flush(c);
}

void sendKey(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, xcb_keycode_t code) {
    // The keyboard goes to the window first, as a window manager gives it to a new dialog:
    // without it the program does not take the window as active, and Tab moves nothing.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c);
    QThread::msleep(50);
    for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
        xcb_key_press_event_t event{};
        event.response_type = type;
        event.detail = code;
        event.time = XCB_CURRENT_TIME;
        event.root = root;
        event.event = w;
        event.child = XCB_WINDOW_NONE;
        event.same_screen = 1;
        const uint32_t mask =
            type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
        xcb_send_event(c, 0, w, mask, reinterpret_cast<const char*>(&event));
    }
    xcb_flush(c);
}

std::optional<QImage> grabWindow(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!geometry) return std::nullopt;
    Reply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, geometry->width,
                                          geometry->height, ~0u),
                            nullptr));
    if (!image || image->depth < 24) return std::nullopt;
    const int width = geometry->width;
    const int height = geometry->height;
    if (xcb_get_image_data_length(image.get()) < width * height * 4) return std::nullopt;
    return QImage(xcb_get_image_data(image.get()), width, height, width * 4, QImage::Format_RGB32)
        .copy();
}

// Clicks the middle of what the window draws in red (a destructive button), as a pointer
// would; false when nothing red is drawn.
bool clickRed(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
    const std::optional<QImage> image = grabWindow(c, w);
    if (!image) return false;
    int left = image->width(), top = image->height(), right = -1, bottom = -1;
    for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x) {
            const QRgb px = image->pixel(x, y);
            if (qRed(px) > 170 && qGreen(px) < 100 && qBlue(px) < 100) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
    if (right < 0) return false;
    const int x = (left + right) / 2;
    const int y = (top + bottom) / 2;
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    for (const uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
        xcb_button_press_event_t event{};
        event.response_type = type;
        event.detail = 1;
        event.time = XCB_CURRENT_TIME;
        event.root = root;
        event.event = w;
        event.child = XCB_WINDOW_NONE;
        event.event_x = static_cast<int16_t>(x);
        event.event_y = static_cast<int16_t>(y);
        event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
        event.same_screen = 1;
        const uint32_t mask =
            type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE;
        xcb_send_event(c, 0, w, mask, reinterpret_cast<const char*>(&event));
        xcb_flush(c);
        QThread::msleep(30);
    }
    return true;
}

bool saveShot(xcb_connection_t* c, xcb_window_t w, const char* file) {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!geometry) return false;
    Reply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, geometry->width,
                                          geometry->height, ~0u),
                            nullptr));
    if (!image || image->depth < 24) return false;
    const int width = geometry->width;
    const int height = geometry->height;
    const int length = xcb_get_image_data_length(image.get());
    if (length < width * height * 4) return false;
    const QImage view(xcb_get_image_data(image.get()), width, height, width * 4,
                      QImage::Format_RGB32);
    return view.copy().save(QString::fromLocal8Bit(file), "PNG");
}

int usage() {
    std::fprintf(stderr,
                 "usage: kelmor_x11_window wait|close|key|click-red|shot <title> [argument]\n"
                 "       kelmor_x11_window manager <timeout ms>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::string title = argv[2];
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;

    int code = 1;
    if (command == "manager") {
        const int timeoutMs = std::atoi(argv[2]);
        QElapsedTimer timer;
        timer.start();
        std::optional<std::string> name;
        while (!(name = windowManager(c, root)) && timer.elapsed() < timeoutMs)
            QThread::msleep(20);
        if (name) {
            std::printf("%s\n", name->c_str());
            code = 0;
        }
    } else if (command == "wait") {
        if (argc < 4) return usage();
        const int timeoutMs = std::atoi(argv[3]);
        QElapsedTimer timer;
        timer.start();
        while (!findWindow(c, root, title) && timer.elapsed() < timeoutMs)
            QThread::msleep(20);
        if (findWindow(c, root, title)) {
            std::printf("%lld\n", static_cast<long long>(timer.elapsed()));
            code = 0;
        }
    } else if (const std::optional<xcb_window_t> w = findWindow(c, root, title); !w) {
        code = 1;
    } else if (command == "close") {
        sendClose(c, root, *w);
        code = 0;
    } else if (command == "key") {
        if (argc < 4) return usage();
        const std::string key = argv[3];
        // Each key with the keycode every X server on Linux gives it, for when the server's
        // own keymap is not read yet.
        struct Key {
            const char* name;
            xcb_keysym_t keysym;
            xcb_keycode_t fallback;
        };
        static const Key kKeys[] = {{"Return", 0xff0d, 36},
                                    {"Escape", 0xff1b, 9},
                                    {"Tab", 0xff09, 23},
                                    {"space", 0x20, 65}};
        xcb_keysym_t keysym = 0;
        xcb_keycode_t fallback = 0;
        for (const Key& k : kKeys)
            if (key == k.name) keysym = k.keysym, fallback = k.fallback;
        std::optional<xcb_keycode_t> keycode = keysym ? keycodeOf(c, keysym) : std::nullopt;
        if (!keycode && keysym) keycode = fallback;
        if (!keycode) {
            xcb_disconnect(c);
            return usage();
        }
        sendKey(c, root, *w, *keycode);
        code = 0;
    } else if (command == "click-red") {
        code = clickRed(c, root, *w) ? 0 : 1;
    } else if (command == "shot") {
        if (argc < 4) return usage();
        code = saveShot(c, *w, argv[3]) ? 0 : 2;
    } else {
        code = usage();
    }
    // A round trip before hanging up: a busy server that sees a client gone closes it without
    // reading what it left, and a close or key sent last would be lost with it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return code;
}
