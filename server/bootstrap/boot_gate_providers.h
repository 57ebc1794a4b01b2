// What the window's boot gate follows: the boot mode, decided once per process, the cloud
// session and the import offer; and the binding that feeds them to the gate.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/core/services/boot_mode_detector.h"

namespace kelmor {

namespace ui {
class BootGate;
}

// Built from the database and the token store, neither of which is ever rebuilt: the boot mode
// is worked out once, when it is first asked for.
const ServiceDef<BootMode>& bootModeProvider();

// Feeds the gate each change of the boot mode, the session (built again after every
// configuration reload) and the import offer, for as long as the gate lives. The session is
// kept built meanwhile.
void followBootGate(ServiceContainer& container, ui::BootGate* gate);

}  // namespace kelmor
