#include "control/model/sheet_pages.h"

#include "control/model/debug_log_page.h"
#include "control/model/smsc_page.h"
#include "control/model/sms_users_page.h"
#include "control/model/ssl_page.h"
#include "control/model/status_pages.h"
#include "control/model/two_way_page.h"
#include "control/model/web_page.h"

namespace control {

namespace {

bool Always(const ProgramSetup&) {
  return true;
}
// Exact opposite of ServiceForm, so one setup admits the status row or the service row but not
// both.
bool StatusForm(const ProgramSetup& s) {
  return s.status_dialog_enabled;
}
bool ServiceForm(const ProgramSetup& s) {
  return !s.status_dialog_enabled;
}
bool RelayBound(const ProgramSetup& s) {
  return s.relay_bound;
}
bool SslBound(const ProgramSetup& s) {
  return s.ssl_available;
}

std::unique_ptr<SheetPage> MakeStatusPage(const ProgramSetup& setup) {
  return std::make_unique<StatusPage>(setup);
}

std::unique_ptr<SheetPage> MakeServicePage(const ProgramSetup& setup) {
  return std::make_unique<ServicePage>(setup);
}

std::unique_ptr<SheetPage> MakeSmscPage(const ProgramSetup& setup) {
  return std::make_unique<SmscPage>(setup);
}

std::unique_ptr<SheetPage> MakeWebPage(const ProgramSetup& setup) {
  return std::make_unique<WebPage>(setup);
}

std::unique_ptr<SheetPage> MakeDebugLogPage(const ProgramSetup& setup) {
  return std::make_unique<DebugLogPage>(setup);
}

std::unique_ptr<SheetPage> MakeSmsUsersPage(const ProgramSetup& setup) {
  return std::make_unique<SmsUsersPage>(setup);
}

std::unique_ptr<SheetPage> MakeTwoWayPage(const ProgramSetup& setup) {
  return std::make_unique<TwoWayPage>(setup);
}

std::unique_ptr<SheetPage> MakeSslPage(const ProgramSetup& setup) {
  // The one page that writes to the setup: the certificate flag the Web page reads. The setup
  // is the program's own (Setup()), never a constant.
  return std::make_unique<SslPage>(const_cast<ProgramSetup&>(setup));
}

}  // namespace

const std::vector<PageSlotEntry>& PageSlotTable() {
  // The relay library adds no pages of its own: its settings files are edited as files.
  static const std::vector<PageSlotEntry> table = {
      {PageSlot::kStatus, StatusForm, MakeStatusPage},
      {PageSlot::kService, ServiceForm, MakeServicePage},
      {PageSlot::kSmsc, Always, MakeSmscPage},
      {PageSlot::kWeb, Always, MakeWebPage},
      {PageSlot::kSmsUsers, Always, MakeSmsUsersPage},
      {PageSlot::kTwoWay, Always, MakeTwoWayPage},
      {PageSlot::kRelay, RelayBound, nullptr},
      {PageSlot::kSsl, SslBound, MakeSslPage},
      {PageSlot::kDebugLog, Always, MakeDebugLogPage},
  };
  return table;
}

PageSlot StartSlot(const ProgramSetup& setup, const std::string& modem1) {
  if (modem1.empty()) return PageSlot::kSmsc;
  return setup.status_dialog_enabled ? PageSlot::kStatus : PageSlot::kService;
}

size_t AddSheetPages(PropertySheet& sheet, const ProgramSetup& setup, const std::string& modem1) {
  for (const PageSlotEntry& entry : PageSlotTable())
    if (entry.factory && entry.present(setup)) sheet.AddPage(entry.factory(setup));
  // An index not below page_count() means the slot is not in the sheet. With modem1 set the slot
  // is kStatus or kService; both rows have a null factory, so the loop above adds neither and a
  // sheet that was empty before opens on page 0.
  const size_t start = sheet.FindPage(StartSlot(setup, modem1));
  return start < sheet.page_count() ? start : 0;
}

}  // namespace control
