// One view per page kind: the widgets of a model page. Each later page adds its view to the
// table in page_views.cpp.
#pragma once

#include <QWidget>

#include "control/model/property_sheet.h"

namespace control {

// The widgets of page, owned by parent. A page kind without a view gets an empty widget.
QWidget* MakePageView(SheetPage& page, QWidget* parent);

}  // namespace control
