// The program's icon, drawn at start so it is never missing.
#pragma once

#include <QIcon>

namespace control {

QIcon ProgramIcon();

}  // namespace control
