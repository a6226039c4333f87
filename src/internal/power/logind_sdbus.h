// The Linux keep-awake holder: logind's "sleep" inhibitor over the system
// D-Bus (org.freedesktop.login1.Manager.Inhibit, mode "block"). Holding keeps
// the file descriptor logind hands out; releasing closes it. Built into the
// window shell's library (it needs libsystemd).
#pragma once

#include <memory>
#include <string>

#include "internal/power/guard.h"

namespace zentora::power {

// A holder served from a thread of its own that owns the bus connection and
// the inhibitor. Where no system bus can be reached, each hold fails with the
// connection's failure (which the guard logs) and the next one tries again.
std::unique_ptr<Holder> NewLogindHolder(const std::string& reason);

}  // namespace zentora::power
