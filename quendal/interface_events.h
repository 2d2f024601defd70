// Named events of one interface or connection ("SmppSubmitAsync" + name), shared by the threads
// of the process that name them alike.
#pragma once

#include <memory>
#include <string_view>

#include "platform/event.h"

using InterfaceEvent = std::shared_ptr<platform::Event>;

// Creates (or opens, when it exists) the auto-reset event of prefix and interface name.
InterfaceEvent CreateEventForInterface(std::string_view prefix, std::string_view interface_name);
// Opens an existing event; null when none of that name exists.
InterfaceEvent OpenEventForInterface(std::string_view prefix, std::string_view interface_name);
// Sets the event of that name when it exists.
void SetEventForInterface(std::string_view prefix, std::string_view interface_name);
