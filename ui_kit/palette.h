// The window's colours, and what each means wherever a badge, a pill or a banner shows a state:
// green running/online/current, orange starting/waiting/needs attention, red error/offline/
// blocked, grey inactive or not yet known, amber cloud not reachable, blue information.
#pragma once

#include <QColor>

namespace kelmor::ui {

namespace palette {
inline QColor running() {
    return QColor(0x2E, 0x9E, 0x4F);
}
inline QColor attention() {
    return QColor(0xE6, 0x7E, 0x22);
}
inline QColor error() {
    return QColor(0xD6, 0x33, 0x33);
}
inline QColor inactive() {
    return QColor(0x80, 0x86, 0x8E);
}
inline QColor cloudUnreachable() {
    return QColor(0xF2, 0xA9, 0x00);
}
inline QColor information() {
    return QColor(0x2F, 0x80, 0xED);
}

// Theme roles the views draw with.
inline QColor primary() {
    return QColor(0x2F, 0x80, 0xED);
}
inline QColor divider() {
    return QColor(0xDD, 0xE1, 0xE6);
}
inline QColor secondaryText() {
    return QColor(0x5F, 0x67, 0x70);
}
inline QColor cardBackground() {
    return QColor(0xFF, 0xFF, 0xFF);
}
}  // namespace palette

}  // namespace kelmor::ui
