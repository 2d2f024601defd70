#include "control/qt/page_views.h"

#include "control/model/debug_log_page.h"
#include "control/model/sms_users_page.h"
#include "control/model/ssl_page.h"
#include "control/model/two_way_page.h"
#include "control/model/web_page.h"
#include "control/qt/debug_log_view.h"
#include "control/qt/sms_users_view.h"
#include "control/qt/ssl_view.h"
#include "control/qt/two_way_view.h"
#include "control/qt/web_view.h"
#include "control/model/smsc_page.h"
#include "control/qt/smsc_view.h"
#include "control/model/status_pages.h"
#include "control/qt/status_view.h"

namespace control {

namespace {

using ViewFactory = QWidget* (*)(SheetPage& page, QWidget* parent);

struct ViewEntry {
  PageSlot slot;
  ViewFactory make;
};

// The cast is unchecked and rests on the table pairing: WebPage returns kWeb, and kViews lists
// this factory under kWeb. A wrong pairing would compile and then misread the object.
QWidget* MakeWebView(SheetPage& page, QWidget* parent) {
  return new WebView(static_cast<WebPage&>(page), parent);
}

QWidget* MakeDebugLogView(SheetPage& page, QWidget* parent) {
  return new DebugLogView(static_cast<DebugLogPage&>(page), parent);
}

QWidget* MakeSmsUsersView(SheetPage& page, QWidget* parent) {
  return new SmsUsersView(static_cast<SmsUsersPage&>(page), parent);
}

QWidget* MakeTwoWayView(SheetPage& page, QWidget* parent) {
  return new TwoWayView(static_cast<TwoWayPage&>(page), parent);
}

QWidget* MakeSslView(SheetPage& page, QWidget* parent) {
  return new SslView(static_cast<SslPage&>(page), parent);
}

QWidget* MakeSmscView(SheetPage& page, QWidget* parent) {
  return new SmscView(static_cast<SmscPage&>(page), parent);
}

QWidget* MakeStatusView(SheetPage& page, QWidget* parent) {
  return new StatusView(static_cast<StatusPage&>(page), parent);
}

QWidget* MakeServiceView(SheetPage& page, QWidget* parent) {
  return new ServiceView(static_cast<ServicePage&>(page), parent);
}

constexpr ViewEntry kViews[] = {
    {PageSlot::kStatus, MakeStatusView},
    {PageSlot::kService, MakeServiceView},
    {PageSlot::kSmsc, MakeSmscView},
    {PageSlot::kWeb, MakeWebView},
    {PageSlot::kSmsUsers, MakeSmsUsersView},
    {PageSlot::kTwoWay, MakeTwoWayView},
    {PageSlot::kSsl, MakeSslView},
    {PageSlot::kDebugLog, MakeDebugLogView},
};

}  // namespace

QWidget* MakePageView(SheetPage& page, QWidget* parent) {
  for (const ViewEntry& entry : kViews)
    if (entry.slot == page.Slot()) return entry.make(page, parent);
  return new QWidget(parent);
}

}  // namespace control
