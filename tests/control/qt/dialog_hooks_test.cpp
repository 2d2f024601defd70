// The hooks through which one page opens another page's dialog: the program fills every one, a
// hook set beforehand stays, and the queue's "View" opens the real queue dialog.
#include "control/qt/dialog_hooks.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <functional>

#include "control/model/control_test_support.h"
#include "control/model/link_dialog_values.h"
#include "control/model/status_pages.h"
#include "control/model/two_way_page.h"
#include "control/qt/message_list_dialogs.h"

namespace {

class DialogHooksTest : public control_testing::ControlTest {
 protected:
  void TearDown() override {
    control::UnwireDialogHooks();
    control::StatusHooks() = {};
    control::TwoWayPageHooks() = {};
    control::LinkMmsSettingsHook() = nullptr;
    ControlTest::TearDown();
  }
};

TEST_F(DialogHooksTest, EveryHookIsFilledAndOnlyItsOwnAreCleared) {
  bool own_called = false;
  control::StatusHooks().show_smpp_clients = [&] { own_called = true; };
  control::WireDialogHooks();
  EXPECT_TRUE(control::StatusHooks().show_queue);
  EXPECT_TRUE(control::TwoWayPageHooks().show_received_sms);
  EXPECT_TRUE(control::TwoWayPageHooks().show_received_mms);
  EXPECT_TRUE(control::LinkMmsSettingsHook());
  control::StatusHooks().show_smpp_clients();
  EXPECT_TRUE(own_called);  // a hook set first is kept

  control::UnwireDialogHooks();
  EXPECT_FALSE(control::StatusHooks().show_queue);
  EXPECT_FALSE(control::TwoWayPageHooks().show_received_sms);
  EXPECT_FALSE(control::LinkMmsSettingsHook());
  EXPECT_TRUE(control::StatusHooks().show_smpp_clients);
}

TEST_F(DialogHooksTest, QueueViewOpensTheQueueDialog) {
  control::WireDialogHooks();
  bool seen = false;
  // The dialog is modal: the check and the close run from inside its event loop.
  std::function<void()> close_when_open = [&] {
    auto* window = dynamic_cast<control::MessageListWindow*>(QApplication::activeModalWidget());
    if (!window) {
      QTimer::singleShot(20, close_when_open);
      return;
    }
    seen = true;
    window->reject();
  };
  QTimer::singleShot(20, close_when_open);
  control::StatusHooks().show_queue();
  EXPECT_TRUE(seen);
}

}  // namespace
