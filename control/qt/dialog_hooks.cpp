#include "control/qt/dialog_hooks.h"

#include <QApplication>
#include <QWidget>
#include <string>

#include "control/model/link_dialog_values.h"
#include "control/model/status_pages.h"
#include "control/qt/message_list_dialogs.h"
#include "control/qt/mms_settings_view.h"

namespace control {

namespace {

QWidget* ActiveOwner() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

bool g_wired_queue = false;
bool g_wired_mms = false;

}  // namespace

void WireDialogHooks() {
  if (!StatusHooks().show_queue) {
    StatusHooks().show_queue = [] { ShowOutboundQueueDialog(ActiveOwner()); };
    g_wired_queue = true;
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
  g_wired_queue = g_wired_mms = false;
}

}  // namespace control
