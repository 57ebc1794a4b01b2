#include "server/ui/monitor_window.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/clear_data_card.h"
#include "server/ui/language_card.h"
#include "server/ui/organization_section.h"
#include "server/ui/section.h"
#include "server/ui/status_app_bar.h"
#include "ui_kit/app_version_overlay.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kStatusScreenLog{"status_screen"};

constexpr int kRailWidth = 124;
// Room under the rail for the version pill, which is drawn over the window's bottom-left
// corner (8 px from the edges): the rail ends above it, so the pill never covers an entry.
constexpr int kVersionPillRoom = 36;

// One entry of the rail: its icon with the label under it, wrapped, always shown. Compact, so
// that all thirteen fit beside a section at the window's default size.
class RailButton : public QAbstractButton {
public:
    // Vertical layout in pixels, from the top down: the label starts at 5 + 20 + 2 = 27, and a
    // label 15 high makes the button 27 + 15 + 6 = 48 high.
    static constexpr int kIcon = 20;
    static constexpr int kTop = 5;
    static constexpr int kGap = 2;
    static constexpr int kBottom = 6;

    RailButton(const QString& icon, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setIcon(materialIcon(icon, palette::secondaryText()));
        selectedIcon_ = materialIcon(icon, palette::primary());
        QFont f = font();
        f.setPixelSize(12);
        setFont(f);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setLabel(const QString& label) {
        setText(label);
        setAccessibleName(label);
        // The height depends on how many lines the label wraps to, so the fixed size is taken
        // again with each new text; otherwise a longer translation would be cut.
        setFixedSize(sizeHint());
        update();
    }
    QSize sizeHint() const override {
        return {kRailWidth, kTop + kIcon + kGap + labelRect().height() + kBottom};
    }
    // Where the label is drawn, in the button's coordinates.
    QRect labelRect() const {
        // Measures the text wrapped to 112 px, the rail's 124 less 6 on either side. The height of
        // 1000 is only room to wrap into, and the measured height is what counts. The local
        // variable hides the text() method, hence this->text().
        const QRect text = fontMetrics().boundingRect(
            QRect(0, 0, kRailWidth - 12, 1000), Qt::AlignHCenter | Qt::TextWordWrap, this->text());
        return {6, kTop + kIcon + kGap, kRailWidth - 12, text.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A checked button keeps the stronger tint under the mouse as well; the weaker one is for
        // hovering over an unchecked entry.
        if (isChecked() || underMouse()) {
            QColor tint = palette::primary();
            tint.setAlphaF(isChecked() ? 0.14 : 0.06);
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawRoundedRect(QRectF(rect()).adjusted(6, 1, -6, -1), 10, 10);
        }
        const QIcon& icon = isChecked() ? selectedIcon_ : this->icon();
        icon.paint(&p, QRect((width() - kIcon) / 2, kTop, kIcon, kIcon));
        p.setPen(isChecked() ? palette::primary() : palette::secondaryText());
        p.drawText(labelRect(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text());
    }
    // The hover tint depends on underMouse(), which is read only while painting, so entering and
    // leaving both ask for a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    QIcon selectedIcon_;
};

// Writes a colour for a style sheet, with alpha from 0 to 1: pure red at 0.18 gives
// "rgba(255,0,0,0.18)". A plain %4 formats the number in the C locale, so the decimal sign is a
// point in any language.
QString rgba(QColor colour, double alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(alpha);
}

// Builds one banner without a parent; the layout it is added to adopts it. The names are indexed
// by the numeric value of the banner's kind, so they must follow the enum's order, and a new kind
// needs a name here or the lookup runs past the array.
QWidget* bannerWidget(const BannerView& view, std::function<void()> action) {
    static const char* const kNames[] = {"signInBanner", "cloudBanner", "updateBanner"};
    auto* banner = new QFrame;
    banner->setObjectName(kNames[static_cast<int>(view.kind)]);
    // The selector is the object name, which therefore has to be set first. It keeps the
    // background on the frame and off the labels and the button inside.
    banner->setStyleSheet(QStringLiteral("#%1 { background: %2; }")
                              .arg(banner->objectName(), rgba(view.colour, 0.18)));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(16, 6, 12, 6);
    row->setSpacing(10);
    auto* icon = new QLabel;
    icon->setPixmap(materialIcon(view.icon, view.colour.darker(115)).pixmap(18, 18));
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* text = new QLabel(view.text);
    text->setObjectName("bannerText");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: 500;")
                            .arg(view.colour.darker(135).name()));
    row->addWidget(text, 1, Qt::AlignVCenter);
    // A button needs both a caption and something to run; with either missing the banner is text
    // only.
    if (!view.action.isEmpty() && action) {
        auto* button = new QPushButton(view.action);
        button->setObjectName("bannerAction");
        button->setIcon(materialIcon(view.actionIcon, Qt::white));
        button->setIconSize(QSize(20, 20));
        button->setMinimumHeight(48);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(
            QStringLiteral(
                "QPushButton { background: %1; color: white; font-size: 15px; "
                "font-weight: bold; border: none; border-radius: 8px; padding: 0 18px; }")
                .arg(view.colour.name()));
        // The banner is the context object, so the connection ends with it.
        QObject::connect(button, &QPushButton::clicked, banner, std::move(action));
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    return banner;
}

}  // namespace

// The single list behind the rail, in display order. The key names the button and finds its text:
// "sync" gives the object name and the text key "rail.sync". An entry left out here has no button,
// and its placeholder would have no key.
const std::vector<RailItem>& railItems() {
    static const std::vector<RailItem> kItems = {
        {RailEntry::Overview, "overview", "dashboard"},
        {RailEntry::Organization, "organization", "business"},
        {RailEntry::Cloud, "cloud", "cloud"},
        {RailEntry::Limits, "limits", "tune"},
        {RailEntry::Connections, "connections", "devices"},
        {RailEntry::Sync, "sync", "sync"},
        {RailEntry::Discovery, "discovery", "qr_code"},
        {RailEntry::PrinterGroups, "printerGroups", "print"},
        {RailEntry::KdsGroups, "kdsGroups", "monitor"},
        {RailEntry::Logs, "logs", "terminal"},
        {RailEntry::Settings, "settings", "settings"},
        {RailEntry::ReceiptSettings, "receipt", "receipt_long"},
        {RailEntry::Updates, "updates", "system_update"},
    };
    return kItems;
}

MonitorWindow::MonitorWindow(MonitorSources sources, bool signedIn, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), signedIn_(signedIn) {
    setObjectName("MonitorWindow");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    appBar_ = new StatusAppBar(sources_.dangerous, sources_.signedOut);
    appBar_->setSignIn([this] { openLogin(); });
    // Logging out and clearing data are offered as a pair: if the texts or either function is
    // missing, the logout button is hidden here and the app bar starts as signed out.
    const bool dangerous = sources_.dangerous.texts && sources_.dangerous.fullLogout &&
                           sources_.dangerous.clearLocalData;
    appBar_->setSignedIn(signedIn && dangerous);
    if (!dangerous) appBar_->logoutButton()->hide();
    outer->addWidget(appBar_);

    banners_ = new QWidget;
    banners_->setObjectName("CloudBanners");
    bannerLayout_ = new QVBoxLayout(banners_);
    bannerLayout_->setContentsMargins(0, 0, 0, 0);
    bannerLayout_->setSpacing(0);
    outer->addWidget(banners_);

    auto* work = new QHBoxLayout;
    work->setContentsMargins(0, 0, 0, 0);
    work->setSpacing(0);
    auto* railScroll = new QScrollArea;
    railScroll->setObjectName("NavigationRail");
    railScroll->setFrameShape(QFrame::NoFrame);
    railScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    railScroll->setWidgetResizable(true);
    // The rail is 138 px wide, 14 more than a button, so a vertical scroll bar of up to 14 px
    // still leaves a button its full width.
    railScroll->setFixedWidth(kRailWidth + 14);
    auto* railPage = new QWidget;
    railPage->setObjectName("RailPage");
    railPage->setStyleSheet("#RailPage { background: white; }");
    auto* railColumn = new QVBoxLayout(railPage);
    railColumn->setContentsMargins(0, 6, 0, 6);
    railColumn->setSpacing(0);
    rail_ = new QButtonGroup(this);
    rail_->setExclusive(true);
    for (const RailItem& item : railItems()) {
        auto* button = new RailButton(QString::fromLatin1(item.icon));
        button->setObjectName(QStringLiteral("rail.") + item.key);
        // The raw key is a first label; retextAll replaces it when there is a locale controller.
        button->setLabel(QString::fromLatin1(item.key));
        // The enum value is the button's id, so a click can be cast back to its entry and
        // railButton can look it up: Limits is 3 in both directions.
        rail_->addButton(button, static_cast<int>(item.entry));
        railColumn->addWidget(button, 0, Qt::AlignHCenter);
    }
    railColumn->addStretch(1);
    railScroll->setWidget(railPage);
    // idClicked comes from clicks and not from setChecked, so selectEntry can check the button
    // without calling itself again. Clicking the entry already selected builds its view afresh.
    connect(rail_, &QButtonGroup::idClicked, this,
            [this](int id) { selectEntry(static_cast<RailEntry>(id)); });
    auto* railHost = new QWidget;
    railHost->setObjectName("RailHost");
    railHost->setStyleSheet("#RailHost { background: white; }");
    auto* railHostColumn = new QVBoxLayout(railHost);
    railHostColumn->setContentsMargins(0, 0, 0, 0);
    railHostColumn->setSpacing(0);
    railHostColumn->addWidget(railScroll, 1);
    if (!sources_.appVersion.empty()) railHostColumn->addSpacing(kVersionPillRoom);
    work->addWidget(railHost);
    auto* divider = new QFrame;
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(palette::divider().name()));
    work->addWidget(divider);
    auto* area = new QWidget;
    area->setObjectName("SectionArea");
    area->setStyleSheet("#SectionArea { background: #F4F6F8; }");
    workLayout_ = new QVBoxLayout(area);
    workLayout_->setContentsMargins(0, 0, 0, 0);
    work->addWidget(area, 1);
    outer->addLayout(work, 1);

    // Set before any source is watched, because the first report may already compute the banners
    // from these inputs.
    inputs_.updatesInstallable = sources_.status.updatesInstallable;
    if (sources_.locale) {
        connect(sources_.locale.get(), &LocaleController::localeChanged, this,
                [this] { retextAll(); });
    }
    watchSources();
    selectEntry(RailEntry::Overview);
    // Runs after the first view is in place so that its texts are covered too, and ends by
    // computing the status, which gives pills and banners even if no source has reported yet.
    // Without a locale controller it does nothing.
    retextAll();
}

// Each source is optional, and one that is not set leaves its input at the initial value. The
// callbacks store before they refresh, since refreshStatus takes no argument and reads the whole
// set.
void MonitorWindow::watchSources() {
    const StatusScreenSources& s = sources_.status;
    QPointer<MonitorWindow> self(this);
    if (s.lanServer) {
        s.lanServer(this, [this](const LanServerState& v) {
            inputs_.lan = v;
            refreshStatus();
        });
    }
    if (s.connectivity) {
        s.connectivity(this, [this](const Followed<ConnectivityState>& v) {
            inputs_.connectivity = v;
            refreshStatus();
        });
    }
    if (s.cloudWs) {
        s.cloudWs(this, [this](const Followed<CloudWsState>& v) {
            inputs_.cloudWs = v;
            refreshStatus();
        });
    }
    if (s.session) {
        s.session(this, [this](const SessionState& v) {
            inputs_.session = v;
            // Only a ready state changes the answer. While the session is in another state the
            // last known one stays, so the clear-data card does not flip during a reload.
            if (v.isReady()) signedIn_ = v.value.has_value();
            appBar_->setSession(v);
            if (!sources_.dangerous.fullLogout) appBar_->logoutButton()->hide();
            if (auto* card = clearDataCard()) card->setSignedIn(signedIn_);
            refreshStatus();
        });
    }
    if (s.taxIntegration) {
        s.taxIntegration(this, [this](const bool& v) {
            inputs_.taxIntegration = v;
            refreshStatus();
        });
    }
    if (s.fiscalOnline) {
        s.fiscalOnline(this, [this](const Followed<bool>& v) {
            inputs_.fiscalOnline = v;
            refreshStatus();
        });
    }
    if (s.updater) {
        s.updater(this, [this](const Followed<UpdaterState>& v) {
            inputs_.updater = v;
            refreshStatus();
        });
    }
}

void MonitorWindow::refreshStatus() {
    // Without a locale controller or a texts function there is nothing to word the status with, so
    // pills and banners stay as they are. With both, the controller's texts win.
    if (!sources_.dangerous.texts && !sources_.locale) return;
    const ServerLocalizations& texts =
        sources_.locale ? sources_.locale->localizations() : sources_.dangerous.texts();
    appBar_->setPills(statusPills(inputs_, texts));
    rebuildBanners(cloudBanners(inputs_, texts));
}

void MonitorWindow::rebuildBanners(const std::vector<BannerView>& banners) {
    // Every state change lands here; banners built again for nothing would drop a press on
    // their buttons that a refresh comes in the middle of.
    if (banners == shownBanners_ && bannerLayout_->count() == static_cast<int>(banners.size())) {
        banners_->setVisible(!banners.empty());
        return;
    }
    shownBanners_ = banners;
    // takeAt hands over the layout item but not its widget, so the two are released separately.
    // The old banner is hidden at once, or it would stay visible beside the new ones until the
    // event loop deletes it.
    while (QLayoutItem* item = bannerLayout_->takeAt(0)) {
        // Later: a banner's own button may be what led here.
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // The actions hold a guarded pointer, so one that runs after the window is gone does nothing.
    QPointer<MonitorWindow> self(this);
    for (const BannerView& view : banners) {
        std::function<void()> action;
        // The kind decides what the button does. The cloud banner gets no action and so no button,
        // and the update banner gets one only if there is an install function.
        switch (view.kind) {
            case BannerKind::signIn:
                action = [self] {
                    if (self) self->openLogin();
                };
                break;
            case BannerKind::updateReady:
                if (sources_.status.installUpdate) {
                    action = [self] {
                        if (self) self->installUpdate();
                    };
                }
                break;
            case BannerKind::cloudUnreachable: break;
        }
        bannerLayout_->addWidget(bannerWidget(view, std::move(action)));
    }
    banners_->setVisible(!banners.empty());
}

// Asks first, then installs, and shows a notice if that failed. It needs both the install function
// and a locale controller, as each text comes from the latter. The click handler drops the task,
// so errors have to be dealt with in here.
QCoro::Task<void> MonitorWindow::installUpdate() {
    QPointer<MonitorWindow> self(this);
    if (!sources_.status.installUpdate || !sources_.locale) co_return;
    // A share of its own keeps the controller, and the texts taken from it, alive across the
    // awaits even if the window goes away.
    std::shared_ptr<LocaleController> locale = sources_.locale;
    const ServerLocalizations& texts = locale->localizations();
    const bool yes =
        co_await askYesNo(window(), uiText(texts, "update.title"), uiText(texts, "update.body"),
                          uiText(texts, "update.title"), uiText(texts, "guard.cancel"));
    // The window can be destroyed while the question is open, so it is tested before sources_ is
    // read again.
    if (!yes || !self) co_return;
    // The copy lives in the coroutine's frame: what the function captured stays valid while it is
    // awaited, even if the window and its sources are destroyed meanwhile.
    auto install = sources_.status.installUpdate;
    bool failed = false;
    try {
        co_await install();
    } catch (const std::exception& e) {
        kStatusScreenLog.warning("the update could not be installed", e.what());
        failed = true;
    } catch (...) {
        kStatusScreenLog.warning("the update could not be installed");
        failed = true;
    }
    // The failure is logged in any case, but the notice needs a window to appear on. The texts are
    // asked for again because the language may have changed during the install.
    if (failed && self)
        showNotice(self->window(), uiText(locale->localizations(), "update.failed"));
}

// Null for an entry that has no button in the group.
QAbstractButton* MonitorWindow::railButton(RailEntry entry) const {
    return rail_->button(static_cast<int>(entry));
}

// Replaces the view instead of keeping one per entry, so whatever a view held only in its widgets
// is lost on leaving it. The order matters: the old view leaves the layout and is hidden before
// the new one comes in.
void MonitorWindow::selectEntry(RailEntry entry) {
    selected_ = entry;
    if (QAbstractButton* button = railButton(entry)) button->setChecked(true);
    if (view_) {
        workLayout_->removeWidget(view_);
        view_->hide();
        // Deleted later, since the call may come from a signal of something inside the old view.
        view_->deleteLater();
    }
    view_ = makeView(entry);
    workLayout_->addWidget(view_);
    if (sources_.locale) {
        // findChildren returns descendants but not the object it is called on, so a view that is
        // itself a section is handled separately below.
        for (Section* section : view_->findChildren<Section*>())
            section->retext(sources_.locale->localizations());
        if (auto* section = qobject_cast<Section*>(view_.data()))
            section->retext(sources_.locale->localizations());
    }
    retextPlaceholder();
    view_->show();
}

// Opening the login screen is preferred, and building the session again is the substitute. With
// neither function set, the call does nothing.
void MonitorWindow::openLogin() {
    if (sources_.signIn) {
        sources_.signIn();
    } else if (sources_.signedOut) {
        // Builds the session again from what is stored; it signs nothing out.
        sources_.signedOut();
    }
}

QWidget* MonitorWindow::makeView(RailEntry entry) {
    const auto found = sources_.sections.find(entry);
    if (found != sources_.sections.end() && found->second) {
        try {
            if (QWidget* view = found->second()) {
                // Connected here because a builder knows nothing of this window. Only a view that
                // is itself this section is recognised, not one wrapped in another widget.
                if (auto* organization = qobject_cast<OrganizationSection*>(view)) {
                    connect(organization, &OrganizationSection::signInRequested, this,
                            [this] { openLogin(); });
                }
                return view;
            }
        } catch (...) {
            kStatusScreenLog.warning("a section could not be built", currentExceptionText());
        }
    }
    if (entry == RailEntry::Settings) return settingsStandIn();
    return placeholder(entry);
}

// Until the settings section is built, its language switch and the clearing of local data.
QWidget* MonitorWindow::settingsStandIn() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName("SettingsStandIn");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    page->setObjectName("SettingsPage");
    page->setStyleSheet("#SettingsPage { background: #F4F6F8; }");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    if (sources_.locale) column->addWidget(new LanguageCard(*sources_.locale));
    // The same three functions the constructor asks for before it leaves the logout button
    // visible.
    if (sources_.dangerous.texts && sources_.dangerous.fullLogout &&
        sources_.dangerous.clearLocalData) {
        auto* card = new ClearDataCard(sources_.dangerous);
        // A session reported earlier is not reported again for a new card, so it starts from the
        // remembered state.
        card->setSignedIn(signedIn_);
        column->addWidget(card);
    }
    column->addStretch(1);
    scroll->setWidget(page);
    return scroll;
}

QWidget* MonitorWindow::placeholder(RailEntry entry) {
    auto* page = new QWidget;
    page->setObjectName("sectionPlaceholder");
    auto* column = new QVBoxLayout(page);
    auto* label = new QLabel;
    label->setObjectName("placeholderText");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 15px;").arg(palette::secondaryText().name()));
    for (const RailItem& item : railItems()) {
        if (item.entry != entry) continue;
        // Only the key is stored and the label stays empty; retextPlaceholder words it from the
        // key, now and after each change of language.
        label->setProperty("railKey", QString::fromLatin1(item.key));
    }
    column->addWidget(label);
    return page;
}

LanguageCard* MonitorWindow::languageCard() const {
    return view_ ? view_->findChild<LanguageCard*>() : nullptr;
}

// Searched for on each call, so no pointer to a card is left over when the view is replaced. Null
// before the first view and for views without the card.
ClearDataCard* MonitorWindow::clearDataCard() const {
    return view_ ? view_->findChild<ClearDataCard*>() : nullptr;
}

void MonitorWindow::retextPlaceholder() {
    if (!view_ || !sources_.locale) return;
    if (auto* label = view_->findChild<QLabel*>("placeholderText")) {
        const ServerLocalizations& texts = sources_.locale->localizations();
        // The key leads to the entry's own rail text: for "sync" the text of "rail.sync" is put in
        // place of "name" in the placeholder sentence.
        const QString key = label->property("railKey").toString();
        label->setText(fill(uiText(texts, "rail.placeholder"), "name",
                            uiText(texts, ("rail." + key).toStdString())));
    }
}

void MonitorWindow::retextAll() {
    if (!sources_.locale) return;
    const ServerLocalizations& texts = sources_.locale->localizations();
    for (const RailItem& item : railItems()) {
        // The cast and the missing null check hold because the constructor filled the group from
        // this same list, with RailButtons only.
        auto* button = static_cast<RailButton*>(railButton(item.entry));
        button->setLabel(uiText(texts, std::string("rail.") + item.key));
    }
    retextPlaceholder();
    for (Section* section : findChildren<Section*>())
        section->retext(texts);
    // Pills and banners are built from finished texts, so a new language reaches them only by
    // computing them again.
    refreshStatus();
}

// Puts a new window into the host, which must not be null and, unless it is a QMainWindow, must
// not have a layout yet, because Qt refuses a second one. The host owns the returned window.
MonitorWindow* installMonitorWindow(QWidget* hostWindow, MonitorSources sources) {
    // Read before the sources are moved into the window, after which the string here can no longer
    // be relied on.
    const QString version = QString::fromStdString(sources.appVersion);
    auto* window = new MonitorWindow(std::move(sources));
    if (auto* main = qobject_cast<QMainWindow*>(hostWindow)) {
        main->setCentralWidget(window);
    } else {
        window->setParent(hostWindow);
        auto* layout = new QVBoxLayout(hostWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(window);
    }
    // Below this the cards' texts and the rail get cut; a window that was never shown has Qt's
    // 640 x 480, too small to start with.
    hostWindow->setMinimumSize(hostWindow->minimumSize().expandedTo(QSize(820, 560)));
    // expandedTo takes the larger value per dimension, so the host only grows: 640 x 480 becomes
    // 1100 x 760, and 1300 x 700 becomes 1300 x 760.
    hostWindow->resize(hostWindow->size().expandedTo(QSize(1100, 760)));
    auto* overlay = new AppVersionOverlay(hostWindow);
    overlay->setVersion(version);
    return window;
}

}  // namespace kelmor::ui
