// Drives a program's top-level windows on an X display the way an operator and a window manager
// would, for the process tests that run the real program under Xvfb:
//   kelmor_x11_window wait <title> <timeout ms>   a mapped window with that title exists (prints
//                                                 the milliseconds it took)
//   kelmor_x11_window close <title>               asks it to close (WM_DELETE_WINDOW), as a
//                                                 window manager's close button does
//   kelmor_x11_window key <title> <Return|Escape> presses and releases the key in it
//   kelmor_x11_window shot <title> <file.png>     saves what it shows
// Exit code 0 on success, 1 when the window is not there, 2 for a usage or display error.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <xcb/xcb.h>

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

// The mapped top-level window with the title (no window manager: the root's children).
std::optional<xcb_window_t> findWindow(xcb_connection_t* c, xcb_window_t root,
                                       const std::string& title) {
    const xcb_atom_t netName = atomNamed(c, "_NET_WM_NAME");
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> name = textProperty(c, children[i], netName);
        if (!name) name = textProperty(c, children[i], XCB_ATOM_WM_NAME);
        if (name && *name == title && viewable(c, children[i])) return children[i];
    }
    return std::nullopt;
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

void sendClose(xcb_connection_t* c, xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atomNamed(c, "WM_PROTOCOLS");
    event.data.data32[0] = atomNamed(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

void sendKey(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, xcb_keycode_t code) {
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
    std::fprintf(stderr, "usage: kelmor_x11_window wait|close|key|shot <title> [argument]\n");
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
    if (command == "wait") {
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
        sendClose(c, *w);
        code = 0;
    } else if (command == "key") {
        if (argc < 4) return usage();
        const std::string key = argv[3];
        const xcb_keysym_t keysym = key == "Return" ? 0xff0d : key == "Escape" ? 0xff1b : 0;
        std::optional<xcb_keycode_t> keycode = keysym ? keycodeOf(c, keysym) : std::nullopt;
        // The server's own keymap may not be read yet: the keycodes every X server on Linux
        // gives these two keys.
        if (!keycode && keysym) keycode = static_cast<xcb_keycode_t>(keysym == 0xff0d ? 36 : 9);
        if (!keycode) {
            xcb_disconnect(c);
            return usage();
        }
        sendKey(c, root, *w, *keycode);
        code = 0;
    } else if (command == "shot") {
        if (argc < 4) return usage();
        code = saveShot(c, *w, argv[3]) ? 0 : 2;
    } else {
        code = usage();
    }
    xcb_disconnect(c);
    return code;
}
