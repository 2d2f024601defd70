// The page protocol through the sheet model: changed pages, the unsaved-changes query, apply,
// cancel and the question before a service action.
#include "control/model/property_sheet.h"

#include <gtest/gtest.h>

#include "control/model/program_startup.h"
#include "control_test_support.h"

namespace {

using control::PromptAnswer;
using control::PropertySheet;
using control::SettingsBatch;

// A page that edits one key of a file, counts the queries it answered, and can refuse.
class FakePage : public control::SheetPage {
 public:
  FakePage(std::string file, std::string key) : file_(std::move(file)), key_(std::move(key)) {}
  control::PageSlot Slot() const override { return control::PageSlot::kWeb; }
  std::string Title() const override { return key_; }
  // Counts the call and leaves the answer to the base class, so the tests see the real rule of the
  // pages and not one made up here.
  int QuerySiblings(int wparam, int lparam) override {
    ++queries;
    return SheetPage::QuerySiblings(wparam, lparam);
  }
  // The call is counted before the page may refuse, so a refused apply still shows in applies. An
  // empty value adds nothing to the batch and still returns true: a page without an edit does not
  // hold up the others.
  bool Apply(SettingsBatch& batch) override {
    ++applies;
    if (refuse) return false;
    if (!value.empty()) batch.Set(file_, "PARLEN", key_, value);
    return true;
  }
  // Stands for the user typing. The value stays in the page until Apply puts it into a batch;
  // until then only the changed mark is visible to the sheet.
  void Edit(const std::string& v) {
    value = v;
    MarkChanged();
  }
  int queries = 0;
  int applies = 0;
  bool refuse = false;
  std::string value;

 private:
  std::string file_;
  std::string key_;
};

class PropertySheetTest : public control_testing::ControlTest {
 protected:
  // Three pages: two edit PARLEN.INI, one TOLVEX.INI.
  void SetUp() override {
    ControlTest::SetUp();
    for (const char* key : {"A", "B"}) {
      auto page = std::make_unique<FakePage>(parlen_ini(), key);
      // The raw pointer must be taken before the move, which leaves the unique_ptr empty.
      pages_.push_back(page.get());
      sheet_.AddPage(std::move(page));
    }
    auto page = std::make_unique<FakePage>(home_ / "TOLVEX.INI", "C");
    pages_.push_back(page.get());
    sheet_.AddPage(std::move(page));
    // Page numbers count from 0, so the sheet opens on the middle page, key B.
    sheet_.Create(1);
  }
  // Members are initialised in the order they are declared, so the clock has to stand above the
  // sheet that is built with it.
  control::ManualClock clock_;
  PropertySheet sheet_{"Title", false, clock_, prompter_};
  // Borrowed pointers: the pages were moved into sheet_, so these are good only while it keeps
  // them.
  std::vector<FakePage*> pages_;
};

TEST_F(PropertySheetTest, UnsavedChangesQueryReachesEveryPage) {
  // An answer of 0 does not end the round, so one query raises the counter of all three pages by
  // one.
  EXPECT_EQ(sheet_.QuerySiblings(control::kQueryUnsavedChanges, 0), 0);
  for (FakePage* page : pages_) EXPECT_EQ(page->queries, 1);
  // Another query is answered 0 by every page.
  EXPECT_EQ(sheet_.QuerySiblings(1234, 0), 0);
  for (FakePage* page : pages_) EXPECT_EQ(page->queries, 2);
  // Once a page changed, the first page already answers yes.
  pages_[2]->Edit("x");
  EXPECT_NE(sheet_.QuerySiblings(control::kQueryUnsavedChanges, 0), 0);
  // The bits above the low 16 hold 7 here; the page must still recognise the query in the low
  // part.
  EXPECT_NE(pages_[0]->QuerySiblings(0x70000 | control::kQueryUnsavedChanges, 0), 0);
}

TEST_F(PropertySheetTest, CancelAsksOnlyWithUnsavedEdits) {
  EXPECT_TRUE(sheet_.Cancel());
  EXPECT_TRUE(prompter_.asked.empty());

  // A second sheet is needed because the cancel above was accepted by sheet_.
  PropertySheet again{"Title", false, clock_, prompter_};
  auto page = std::make_unique<FakePage>(parlen_ini(), "A");
  FakePage* edited = page.get();
  again.AddPage(std::move(page));
  again.Create(0);
  edited->Edit("1");
  EXPECT_TRUE(again.apply_enabled());
  // Both refusals leave the sheet open with its edit, so the same sheet can be cancelled again.
  // With the kYes below that makes the three questions counted at the end.
  for (PromptAnswer refuse : {PromptAnswer::kNo, PromptAnswer::kCancel}) {
    prompter_.answers = {refuse};
    EXPECT_FALSE(again.Cancel());
    EXPECT_FALSE(again.closed());
  }
  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_TRUE(again.Cancel());
  EXPECT_TRUE(again.closed());
  ASSERT_EQ(prompter_.asked.size(), 3u);
  for (const std::string& q : prompter_.asked)
    EXPECT_EQ(q, "Exit without saving configuration changes?");
  // Nothing was written by the cancel.
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "A", "<none>"), "<none>");
}

TEST_F(PropertySheetTest, ApplyWritesEachFileOnceOrNothingWhenAPageRefuses) {
  pages_[0]->Edit("1");
  pages_[1]->Edit("2");
  pages_[2]->Edit("3");
  pages_[1]->refuse = true;
  // Pages are applied in order: page 0 has already put A=1 into the batch when page 1 refuses.
  // Page 2 is then not asked, and the batch is not written, so PARLEN.INI is still empty.
  EXPECT_FALSE(sheet_.Apply());
  EXPECT_EQ(sheet_.active(), 1u);  // the refusing page is shown
  EXPECT_TRUE(sheet_.apply_enabled());
  EXPECT_FALSE(control::Program().changes_applied);
  EXPECT_EQ(pages_[2]->applies, 0);
  EXPECT_EQ(testing_support::ReadFile(parlen_ini()), "");

  pages_[1]->refuse = false;
  // Ok is pressed from another page than the one that refused; the edits of all three must be
  // saved all the same.
  sheet_.SetActive(2);
  EXPECT_TRUE(sheet_.Ok());
  EXPECT_TRUE(sheet_.closed());
  // The whole text is compared: A and B come from two pages but end up under one section heading,
  // in page order.
  EXPECT_EQ(testing_support::ReadFile(parlen_ini()), "[PARLEN]\nA=1\nB=2\n");
  // The section is PARLEN in this file too, because FakePage uses that name for whatever file it
  // edits.
  EXPECT_EQ(testing_support::ReadFile(home_ / "TOLVEX.INI"), "[PARLEN]\nC=3\n");
  EXPECT_TRUE(control::Program().changes_applied);
  // Without a page owning the restart question the sheet itself counts the edits as saved.
  EXPECT_FALSE(control::Program().unsaved_changes);
  EXPECT_FALSE(sheet_.apply_enabled());
  EXPECT_TRUE(prompter_.asked.empty());
}

TEST_F(PropertySheetTest, ApplyThatCannotWriteSaysSoAndKeepsTheEdits) {
  PropertySheet broken{"Title", false, clock_, prompter_};
  // The folder does not exist, so the page accepts the apply and the failure comes only when the
  // batch is written.
  auto page = std::make_unique<FakePage>(home_ / "NO/SUCH/DIR.INI", "A");
  FakePage* edited = page.get();
  broken.AddPage(std::move(page));
  broken.Create(0);
  edited->Edit("1");
  EXPECT_FALSE(broken.Ok());
  EXPECT_FALSE(broken.closed());
  ASSERT_EQ(prompter_.asked.size(), 1u);
  // The box must name the file that could not be written, not just report a failure.
  EXPECT_NE(prompter_.asked[0].find("NO/SUCH/DIR.INI"), std::string::npos);
  EXPECT_EQ(prompter_.icons[0], control::PromptIcon::kError);
  EXPECT_TRUE(control::Program().unsaved_changes);
  EXPECT_FALSE(control::Program().changes_applied);
}

TEST_F(PropertySheetTest, ServiceActionAsksToSaveFirst) {
  // Nothing pending: no question, go on.
  EXPECT_TRUE(control::ConfirmServiceAction(sheet_));
  EXPECT_TRUE(prompter_.asked.empty());

  pages_[0]->Edit("1");
  // kNo goes on with the action without saving. The edit stays pending, which is why the next call
  // asks again.
  prompter_.answers = {PromptAnswer::kNo};
  EXPECT_TRUE(control::ConfirmServiceAction(sheet_));
  EXPECT_EQ(testing_support::ReadFile(parlen_ini()), "");

  pages_[0]->refuse = true;
  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_FALSE(control::ConfirmServiceAction(sheet_));  // the refused apply gives up the action

  pages_[0]->refuse = false;
  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_TRUE(control::ConfirmServiceAction(sheet_));
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "A", ""), "1");
  // One question for each call made with an edit pending: kNo, the kYes whose apply was refused,
  // and the kYes that saved.
  ASSERT_EQ(prompter_.asked.size(), 3u);
  for (const std::string& q : prompter_.asked) EXPECT_EQ(q, "Save configuration changes?");
}

TEST_F(PropertySheetTest, HelpOpensTheManualInItsFolder) {
  control::ProgramSetup& setup = control::Setup();
  // Setup() is shared by the whole process, so its old value is kept here and put back at the end
  // for the tests that follow.
  const control::ProgramSetup saved = setup;
  setup.manual_found = false;
  sheet_.Help();
  EXPECT_TRUE(launcher_.opened.empty());
  setup.manual_found = true;
  setup.manual_path = "/opt/zorvat/davizivov.pdf";
  sheet_.Help();
  ASSERT_EQ(launcher_.opened.size(), 1u);
  EXPECT_EQ(launcher_.opened[0].first, "/opt/zorvat/davizivov.pdf");
  // The second value is the manual's path without its last part, the folder the manual is opened
  // in.
  EXPECT_EQ(launcher_.opened[0].second, "/opt/zorvat");
  setup = saved;
}

}  // namespace
