/*
 * Fills hook slots shared with the page models with lambdas that open Qt dialogs on the active
 * window. One flag per slot or slot pair records what was filled here, and unwiring empties just
 * those slots. Wiring twice changes nothing, because filled slots are skipped and their flags stay
 * set.
 */
#include "control/qt/dialog_hooks.h"

#include <QApplication>
#include <QWidget>
#include <string>

#include "control/model/link_dialog_values.h"
#include "control/model/status_pages.h"
#include "control/model/two_way_page.h"
#include "control/qt/message_list_dialogs.h"
#include "control/qt/mms_settings_view.h"
#include "control/qt/smpp_clients_view.h"

namespace control {

namespace {

// The modal dialog comes first so that the new one stacks above it; with no active window the
// result is null.
QWidget* ActiveOwner() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

bool g_wired_queue = false;
bool g_wired_mms = false;
bool g_wired_clients = false;
bool g_wired_received = false;

}  // namespace

void WireDialogHooks() {
  if (!StatusHooks().show_queue) {
    StatusHooks().show_queue = [] { ShowOutboundQueueDialog(ActiveOwner()); };
    g_wired_queue = true;
  }
  if (!StatusHooks().show_smpp_clients) {
    StatusHooks().show_smpp_clients = [] { ShowSmppClientsDialog(ActiveOwner()); };
    g_wired_clients = true;
  }
  // Both slots share one flag, so they are filled as a pair: if either is already set, neither is
  // touched.
  if (!TwoWayPageHooks().show_received_sms && !TwoWayPageHooks().show_received_mms) {
    TwoWayPageHooks().show_received_sms = [] { ShowReceivedSmsDialog(ActiveOwner()); };
    TwoWayPageHooks().show_received_mms = [] { ShowReceivedMmsDialog(ActiveOwner()); };
    g_wired_received = true;
  }
  if (!LinkMmsSettingsHook()) {
    LinkMmsSettingsHook() = [](const std::string& interface_name) {
      ShowMmsSettingsDialog(ActiveOwner(), interface_name);
    };
    g_wired_mms = true;
  }
}

void UnwireDialogHooks() {
  if (g_wired_queue) StatusHooks().show_queue = nullptr;
  if (g_wired_mms) LinkMmsSettingsHook() = nullptr;
  if (g_wired_clients) StatusHooks().show_smpp_clients = nullptr;
  if (g_wired_received) {
    TwoWayPageHooks().show_received_sms = nullptr;
    TwoWayPageHooks().show_received_mms = nullptr;
  }
  // With the flags down, a second call leaves alone any hook set in the meantime.
  g_wired_queue = g_wired_mms = g_wired_clients = g_wired_received = false;
}

}  // namespace control
