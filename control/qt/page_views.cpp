#include "control/qt/page_views.h"

#include "control/model/debug_log_page.h"
#include "control/model/smsc_page.h"
#include "control/qt/debug_log_view.h"
#include "control/qt/smsc_view.h"

namespace control {

namespace {

using ViewFactory = QWidget* (*)(SheetPage& page, QWidget* parent);

struct ViewEntry {
  PageSlot slot;
  ViewFactory make;
};

QWidget* MakeDebugLogView(SheetPage& page, QWidget* parent) {
  return new DebugLogView(static_cast<DebugLogPage&>(page), parent);
}

QWidget* MakeSmscView(SheetPage& page, QWidget* parent) {
  return new SmscView(static_cast<SmscPage&>(page), parent);
}

constexpr ViewEntry kViews[] = {
    {PageSlot::kSmsc, MakeSmscView},
    {PageSlot::kDebugLog, MakeDebugLogView},
};

}  // namespace

QWidget* MakePageView(SheetPage& page, QWidget* parent) {
  for (const ViewEntry& entry : kViews)
    if (entry.slot == page.Slot()) return entry.make(page, parent);
  return new QWidget(parent);
}

}  // namespace control
