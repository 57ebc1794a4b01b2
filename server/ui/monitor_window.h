// The monitoring window's content: its sections in a scrolling column, the version pill over
// everything, and the language switch that re-texts every section in place.
#pragma once

#include "server/ui/monitor_sources.h"

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace kelmor::ui {

class AppVersionOverlay;
class ClearDataCard;
class LanguageCard;
class Section;
class StatusAppBar;

class MonitorWindow : public QWidget {
    Q_OBJECT
public:
    // Without a signed-in profile (the operator went on without signing in) the dangerous
    // actions are shown disabled: wiping or signing out needs someone signed in.
    explicit MonitorWindow(MonitorSources sources, bool signedIn = true, QWidget* parent = nullptr);

    const MonitorSources& sources() const { return sources_; }
    // Adds a section below the others; the window re-texts it when the language changes.
    void addSection(Section* section);
    LanguageCard* languageCard() const { return languageCard_; }
    // Present when the window was given the dangerous actions.
    StatusAppBar* appBar() const { return appBar_; }
    ClearDataCard* clearDataCard() const { return clearDataCard_; }

private:
    void retextAll();

    MonitorSources sources_;
    QVBoxLayout* column_;
    LanguageCard* languageCard_ = nullptr;
    StatusAppBar* appBar_ = nullptr;
    ClearDataCard* clearDataCard_ = nullptr;
};

// Puts the monitoring window into the program's main window (as its central widget when it is
// a QMainWindow) and draws the version pill over the whole of it.
MonitorWindow* installMonitorWindow(QWidget* hostWindow, MonitorSources sources);

}  // namespace kelmor::ui
