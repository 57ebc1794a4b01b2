// The watching sections of the monitoring window (cloud, sync with the fiscal cards, connections,
// limits, discovery) bound to the real services: each source follows its service across the
// container's rebuilds for as long as the section that watches it lives.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/ui/connections_section.h"
#include "server/ui/fiscal_cards.h"
#include "server/ui/monitor_sources.h"

namespace kelmor {

// The registry's connections now and after every change.
ui::Watch<ui::Face<ui::ConnectionList>> connectionListProvider(ServiceContainer& container);

// The fiscal cards over the module probe, the queue's counts and its actions.
ui::FiscalCardsSources fiscalCardsSources(ServiceContainer& container);

// Fills the rail entries Cloud, Sync, Connections, Limits and Discovery of `sources`.
void addWatchingSections(ServiceContainer& container, ui::MonitorSources& sources);

}  // namespace kelmor
