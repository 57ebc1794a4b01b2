// The status screen: the app bar with the state pills and the cloud sign-in, the cloud banners,
// and the work area with the thirteen-entry navigation rail beside the chosen section's view.
// Every watched state redraws its element at once; the version pill is over everything.
#pragma once

#include "server/ui/monitor_sources.h"
#include "server/ui/status_view_model.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QVBoxLayout;

namespace kelmor::ui {

class ClearDataCard;
class LanguageCard;
class Section;
class StatusAppBar;

// The rail's entries in order, with the key of each one's label ("rail.<key>") and its icon.
struct RailItem {
    RailEntry entry;
    const char* key;
    const char* icon;
};
const std::vector<RailItem>& railItems();

class MonitorWindow : public QWidget {
    Q_OBJECT
public:
    // `signedIn` false: the operator went on without signing in; until the session says
    // otherwise the dangerous actions are shown disabled (wiping or signing out needs someone
    // signed in).
    explicit MonitorWindow(MonitorSources sources, bool signedIn = true, QWidget* parent = nullptr);

    const MonitorSources& sources() const { return sources_; }
    StatusAppBar* appBar() const { return appBar_; }

    // Shows the entry's section: a new view from its builder, else a placeholder naming it.
    void selectEntry(RailEntry entry);
    RailEntry selectedEntry() const { return selected_; }
    QWidget* sectionView() const { return view_; }
    QAbstractButton* railButton(RailEntry entry) const;
    QWidget* bannerColumn() const { return banners_; }
    const StatusInputs& inputs() const { return inputs_; }

    // Of the section shown, when it holds them (the settings).
    LanguageCard* languageCard() const;
    ClearDataCard* clearDataCard() const;

    // What the update banner's button runs: the question, then the download and install.
    QCoro::Task<void> installUpdate();

private:
    void watchSources();
    void refreshStatus();
    void rebuildBanners(const std::vector<BannerView>& banners);
    void retextAll();
    void retextPlaceholder();
    QWidget* makeView(RailEntry entry);
    QWidget* settingsStandIn();
    QWidget* placeholder(RailEntry entry);
    // The sign-in controls while nobody is signed in: the login screen (the session built
    // again when the window has no way there).
    void openLogin();

    MonitorSources sources_;
    bool signedIn_;
    StatusInputs inputs_;
    StatusAppBar* appBar_ = nullptr;
    QWidget* banners_ = nullptr;
    QVBoxLayout* bannerLayout_ = nullptr;
    std::vector<BannerView> shownBanners_;
    QButtonGroup* rail_ = nullptr;
    QVBoxLayout* workLayout_ = nullptr;
    QPointer<QWidget> view_;
    RailEntry selected_ = RailEntry::Overview;
};

// Puts the status screen into the program's main window (as its central widget when it is a
// QMainWindow) and draws the version pill over the whole of it.
MonitorWindow* installMonitorWindow(QWidget* hostWindow, MonitorSources sources);

}  // namespace kelmor::ui
