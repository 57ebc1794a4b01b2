// Shows each view of the window's kit with sample data. With `--screenshot <file>` it writes
// the gallery as a PNG file and quits (make screenshots runs it under Xvfb).
#include "ui_kit/app_version_overlay.h"
#include "ui_kit/icons.h"
#include "ui_kit/logo.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

using namespace kelmor::ui;

namespace {

// Returns a widget without a parent, which main() hands to a SectionCard. The rows and badges
// become children of the body through its layout.
QWidget* statusBody() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new KvRow("Manzil", "http://192.168.1.20:28080", true));
    column->addWidget(new KvRow("Filial", "Chilonzor 7"));
    column->addWidget(new KvRow("Ulangan terminallar", "4"));
    // The empty value is deliberate sample data: the row should keep its height and its label
    // column.
    column->addWidget(new KvRow("Oxirgi sinxronlash", ""));
    auto* badges = new QHBoxLayout;
    badges->setSpacing(8);
    badges->addWidget(new StatusBadge("JORIY", palette::running()));
    badges->addWidget(new StatusBadge("Kutilmoqda", palette::attention()));
    badges->addWidget(
        new StatusBadge("Xato", palette::error(), materialIcon("error", palette::error())));
    badges->addWidget(new StatusBadge("Noma'lum", palette::inactive()));
    badges->addWidget(new StatusBadge("Bulut yo'q", palette::cloudUnreachable()));
    badges->addWidget(new StatusBadge("Yangilanish", palette::information()));
    // Takes up the spare width, so the badges stay at their natural size on the left.
    badges->addStretch(1);
    column->addSpacing(8);
    column->addLayout(badges);
    auto* narrow = new StatusBadge(QString(200, QChar('x')), palette::attention());
    // Far too narrow for 200 letters, which shows the badge cutting its text.
    narrow->setFixedWidth(120);
    column->addSpacing(8);
    column->addWidget(narrow);
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int shotAt = args.indexOf("--screenshot");
    // The argument after the flag. With no flag, or with the flag as the last argument, it is
    // empty and the gallery stays open as a normal window.
    const QString shot = shotAt >= 0 && shotAt + 1 < args.size() ? args[shotAt + 1] : QString();

    // Declared after the application, so it is destroyed first; widgets must not outlive
    // QApplication.
    QWidget window;
    window.setWindowTitle("Kelmor window gallery");
    window.setStyleSheet("QWidget#gallery { background: #F4F6F8; }");
    // The style sheet above selects by this name, so the background applies to the window and not
    // to the widgets inside it.
    window.setObjectName("gallery");
    auto* page = new QVBoxLayout(&window);
    // The bottom margin is wider than the others because the version pill sits in that strip, 8 px
    // from the edge.
    page->setContentsMargins(24, 24, 24, 40);
    page->setSpacing(16);

    auto* bar = new QFrame;
    bar->setStyleSheet("background: #1B2430; border-radius: 8px;");
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 8, 12, 8);
    barRow->addWidget(new KelmorMark(24));
    barRow->addWidget(new KelmorWordmark(14, KelmorWordmarkVariant::white));
    barRow->addStretch(1);
    barRow->addWidget(new Pill("ONLINE", palette::running()));
    barRow->addWidget(new Pill("SYNC 3", palette::attention()));
    page->addWidget(bar);

    auto* logos = new QHBoxLayout;
    logos->addWidget(new KelmorMark(64));
    logos->addWidget(new KelmorWordmark(24, KelmorWordmarkVariant::gradient));
    logos->addWidget(new KelmorWordmark(24, KelmorWordmarkVariant::dark));
    logos->addStretch(1);
    page->addLayout(logos);

    page->addWidget(
        new Banner("Bulut bilan aloqa yo'q: o'zgarishlar navbatda kutmoqda", palette::attention()));
    page->addWidget(new SectionCard("Server holati", materialIcon("dns", palette::primary()),
                                    statusBody(), new StatusBadge("JORIY", palette::running())));
    auto* button = new QPushButton("Tugma");
    page->addWidget(
        new SectionCard("Tugma ostida", materialIcon("touch_app", palette::primary()), button));
    page->addStretch(1);

    auto* overlay = new AppVersionOverlay(&window);
    overlay->setVersion("1.4.0");
    window.resize(900, 760);
    window.show();

    if (!shot.isEmpty()) {
        // The timer fires only once app.exec() runs, and the delay gives the window time to be
        // laid out and painted. The captured references stay valid because main() is still inside
        // exec().
        QTimer::singleShot(300, &window, [&] {
            // Saving does not create directories, so the target's folder has to exist first.
            QDir().mkpath(QFileInfo(shot).absolutePath());
            const bool saved = window.grab().save(shot, "PNG");
            if (!saved) std::fprintf(stderr, "could not write %s\n", qPrintable(shot));
            // Ends app.exec(), and main() returns this code, so the calling process sees 1 when
            // the picture could not be written.
            app.exit(saved ? 0 : 1);
        });
    }
    return app.exec();
}
