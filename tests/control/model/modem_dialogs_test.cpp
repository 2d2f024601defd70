// The modem dialogs: Add Modem offers only free ports that the page does not list and returns
// the tested name (with its PIN), Modem Connection turns its controls into the page's pending
// pairs (storage, receive defaults, routes, the sealed IP-modem login), and after Apply the
// real gateway runs the added modem on an emulated port and sends through it.
#include "control/model/modem_dialogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <chrono>
#include <filesystem>

#include "control/model/property_sheet.h"
#include "control/model/smsc_page.h"
#include "control_test_support.h"
#include "platform/serial_port.h"
#include "quendal/sealed_secret.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "support/gateway_process.h"
#include "support/modem_emulator.h"
#include "text/password_scrambler.h"

namespace {

using namespace std::chrono_literals;
using control::AddModemDialog;
using control::ModemLinkDialog;
using control::ModemStorage;
using control::SmscPage;
using smsc_testing::AtModemEmulator;
using testing_support::ReadFile;
using testing_support::WriteFile;

class ModemDialogsTest : public control_testing::ControlTest {
 protected:
  void TearDown() override {
    control::SmscHooks() = control::SmscPageHooks{};
    ControlTest::TearDown();
  }
  SmscPage& Open() {
    control::ProgramSetup setup;
    setup.parlen_ini = parlen_ini();
    auto page = std::make_unique<SmscPage>(setup);
    SmscPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  std::string Key(const std::string& section, const std::string& key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), section, key, "<absent>");
  }
  // The Properties dialog edits through edit and presses OK.
  void EditWith(std::function<void(ModemLinkDialog&)> edit) {
    control::SmscHooks().modem_dialog = [this, edit](SmscPage& page, std::string& text) {
      ModemLinkDialog dialog(page.parlen_ini(), text, prompter_);
      edit(dialog);
      return dialog.Ok(&text);
    };
  }

  // Runs the real gateway on the applied settings until modem saw a queued message's AT+CMGS.
  void SendThroughGateway(AtModemEmulator& modem, const std::string& tag) {
    testing_support::ProgramRun gateway("Parlens", home_.path(),
                                        testing_support::TestInstance(tag));
    ASSERT_TRUE(gateway.Start());
    PendingQueueFile queued = CreateUniqueQueueFile(home_.dir() + "Q/", "req");
    ASSERT_TRUE(CommitQueueFile(queued, "[SMS]\r\nPhoneNumber=+447700900123\r\nData=Hello\r\n",
                                /*durable=*/false));
    EXPECT_TRUE(testing_support::WaitFor([&] { return modem.CountCommand("AT+CMGS") >= 1; }, 90s))
        << (testing_support::Exists(home_ / "SMSDEBUG.LOG") ? ReadFile(home_ / "SMSDEBUG.LOG") : "")
        << gateway.Stderr();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
  }

  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(ModemDialogsTest, AddModemOffersFreeUnlistedPortsAndReturnsTheTestedName) {
  AtModemEmulator free_modem(AtModemEmulator::Kind::kPty);
  AtModemEmulator held_modem(AtModemEmulator::Kind::kPty);
  AtModemEmulator listed_modem(AtModemEmulator::Kind::kPty);
  // Another program's hold on a port, as a modem program takes it.
  platform::UniqueFd other = platform::OpenSerialPort(held_modem.device_path());
  ASSERT_TRUE(other);
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  const std::vector<std::string> candidates = {listed_modem.device_path(), held_modem.device_path(),
                                               free_modem.device_path(), "/dev/ttyNOSUCH7"};
  AddModemDialog dialog({listed_modem.device_path() + "\tPIN=1", "SMPP - x:1"}, candidates);
  ASSERT_EQ(dialog.modems(), std::vector<std::string>{free_modem.device_path()});
  EXPECT_EQ(dialog.selected, 0);
  EXPECT_FALSE(dialog.can_test(false));

  std::vector<std::pair<std::string, std::string>> tested;
  auto works = [&tested](const std::string& name, const std::string& pin) {
    tested.emplace_back(name, pin);
    return true;
  };
  ASSERT_TRUE(dialog.TestAndAdd(works));
  EXPECT_EQ(dialog.result(), free_modem.device_path());  // no PIN: the bare name
  dialog.pin = "12345678901234567890123";
  ASSERT_TRUE(dialog.TestAndAdd(works));
  EXPECT_EQ(tested.back().second, "1234567890123456789");
  EXPECT_EQ(dialog.result(), free_modem.device_path() + "\tPIN=1234567890123456789");
  // A failed test keeps the dialog open with nothing to add.
  AddModemDialog failing({}, {free_modem.device_path()});
  EXPECT_FALSE(failing.TestAndAdd([](const std::string&, const std::string&) { return false; }));
  EXPECT_TRUE(failing.result().empty());

  other.reset();
  EXPECT_TRUE(control::SerialPortIsFree(held_modem.device_path()));
  // The probe gives the terminal's exclusive mode back, so other users can still open the port.
  EXPECT_EQ(control_testing::TerminalExclusiveMode(held_modem.device_path()), 0);
}

// One port under two names is one port: listed by its COM name it is not offered by its device,
// and a udev link and the device it leads to are offered once, by the name that comes first.
TEST_F(ModemDialogsTest, AddModemKnowsAPortByEachOfItsNames) {
  AtModemEmulator by_com_name(AtModemEmulator::Kind::kPty);
  AtModemEmulator by_link(AtModemEmulator::Kind::kPty);
  WriteFile(parlen_ini(), "[PARLEN]\r\nCOM9Device=" + by_com_name.device_path() + "\r\n");
  SMSIniFlushCache();
  const std::string link = home_ / "usb-GSM_Modem_0001-if00";
  std::filesystem::create_symlink(by_link.device_path(), link);
  const std::vector<std::string> candidates = {link, by_com_name.device_path(),
                                               by_link.device_path()};
  EXPECT_EQ(AddModemDialog({"com9:\tPIN=1"}, candidates).modems(), std::vector<std::string>{link});
  // Listed by its device, the link is not offered either.
  EXPECT_EQ(AddModemDialog({by_link.device_path()}, candidates).modems(),
            std::vector<std::string>{by_com_name.device_path()});
}

TEST_F(ModemDialogsTest, StorageChoicesReadBackFromTheirValues) {
  const struct {
    const char* receive_to;
    const char* phase2plus;
    ModemStorage storage;
  } cases[] = {
      {"", "", ModemStorage::kDefault},        {"me", "", ModemStorage::kDeviceMemory},
      {"Sm", "Yes", ModemStorage::kSimCard},   {"DIRECT", "yes", ModemStorage::kDirectPhase2Plus},
      {"direct", "No", ModemStorage::kDirect}, {"direct", "", ModemStorage::kDirect},
      {"MT", "", ModemStorage::kDefault},
  };
  for (const auto& c : cases)
    EXPECT_EQ(control::StorageOfValues(c.receive_to, c.phase2plus), c.storage)
        << c.receive_to << "/" << c.phase2plus;
}

TEST_F(ModemDialogsTest, ModemConnectionWritesStorageDefaultsAndRoutesThroughApply) {
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nModem1=COM3:\r\nReceiveSMS=Yes\r\n[Modem - COM3:]\r\nPIN=1111\r\n"
            "ReceiveMMS=No\r\nRoute1=a\r\nRoute2=b\r\nRoute4=d\r\n");
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  SMSUserRecord alice{};
  SetRecordText(alice.user_name, sizeof alice.user_name, "alice");
  ASSERT_TRUE(SMSAddUser(store, alice));
  SMSCloseUserFile(store);
  SmscPage& page = Open();

  // Shown from [PARLEN] since the section has none: listed although nothing was touched.
  ModemLinkDialog shown(parlen_ini(), "COM3:", prompter_);
  EXPECT_TRUE(shown.receive_sms);
  EXPECT_EQ(shown.pin, "1111");
  EXPECT_EQ(shown.routes, (std::vector<std::string>{"a", "b"}));
  std::string text;
  ASSERT_TRUE(shown.Ok(&text));
  EXPECT_EQ(text, "COM3:\tReceiveSMS=Yes\tRoute4=");

  EditWith([](ModemLinkDialog& d) { d.storage = ModemStorage::kDirectPhase2Plus; });
  page.Properties();
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("Modem - COM3:", "ReceiveTo"), "Direct");
  EXPECT_EQ(Key("Modem - COM3:", "AllowPhase2Plus"), "Yes");
  EXPECT_EQ(Key("Modem - COM3:", "ReceiveSMS"), "Yes");
  EXPECT_EQ(Key("Modem - COM3:", "Route4"), "<absent>");
  EXPECT_EQ(Key("Modem - COM3:", "PIN"), "1111");

  EditWith([](ModemLinkDialog& d) {
    EXPECT_EQ(d.storage, ModemStorage::kDirectPhase2Plus);
    d.storage = ModemStorage::kSimCard;
    // Receiving off keeps the account chosen, MMS goes with it.
    ASSERT_EQ(d.accounts(), (std::vector<std::string>{"(disabled)", "alice"}));
    d.route_local = 1;
    d.receive_sms = false;
    d.receive_mms = true;
    d.reboot_on_error = true;
    d.any_traffic = false;
    d.route_field = "B";
    d.AddRoute();  // its twin is selected instead
    EXPECT_EQ(d.routes.size(), 2u);
    EXPECT_EQ(d.route_selected, 1);
    d.RemoveRoute();
    EXPECT_EQ(d.route_selected, 0);
    d.route_field = "44*";
    d.AddRoute();
  });
  page.Properties();
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("Modem - COM3:", "ReceiveTo"), "SM");
  EXPECT_EQ(Key("Modem - COM3:", "AllowPhase2Plus"), "<absent>");
  EXPECT_EQ(Key("Modem - COM3:", "ReceiveSMS"), "No");
  EXPECT_EQ(Key("Modem - COM3:", "ReceiveMMS"), "No");
  EXPECT_EQ(Key("Modem - COM3:", "RebootOnModemError"), "Yes");
  EXPECT_EQ(Key("Modem - COM3:", "RoutePrefOnly"), "Yes");
  EXPECT_EQ(Key("Modem - COM3:", "Route1"), "a");
  EXPECT_EQ(Key("Modem - COM3:", "Route2"), "44*");
  EXPECT_EQ(Key("Modem - COM3:", "RouteLocal"), "alice");

  // Nothing changed: the entry stays the bare name and the sheet unmarked.
  control::Program().unsaved_changes = false;
  EditWith([](ModemLinkDialog& d) { EXPECT_EQ(d.route_local, 1); });
  page.Properties();
  EXPECT_EQ(page.entries()[0], "COM3:");
  EXPECT_FALSE(control::Program().unsaved_changes);
}

TEST_F(ModemDialogsTest, RouteListStopsAtItsLimit) {
  ModemLinkDialog dialog(parlen_ini(), "COM1:", prompter_);
  dialog.routes.assign(ModemLinkDialog::kRouteLimit, "");
  for (size_t i = 0; i < dialog.routes.size(); ++i) dialog.routes[i] = std::to_string(i);
  dialog.route_field = "new";
  dialog.AddRoute();
  EXPECT_EQ(dialog.routes.size(), ModemLinkDialog::kRouteLimit);
  ASSERT_EQ(prompter_.asked, std::vector<std::string>{"Maximum entries in list"});
  // A list this long still fits the entry as whole pairs.
  std::string text;
  ASSERT_TRUE(dialog.Ok(&text));
  EXPECT_LE(text.size(), 32767u);
  EXPECT_NE(text.find("\tRoute1=0\t"), std::string::npos);
  const std::string last = text.substr(text.rfind('\t') + 1);
  const size_t n = std::stoul(last.substr(5));
  EXPECT_EQ(last, "Route" + std::to_string(n) + "=" + std::to_string(n - 1));
}

TEST_F(ModemDialogsTest, IpModemLoginIsStoredSealedAndNeverLogged) {
  WriteFile(parlen_ini(), "[PARLEN]\r\nDebug=Yes\r\nModem1=IPModem - 127.0.0.1:2323\r\n");
  SmscPage& page = Open();
  EditWith([](ModemLinkDialog& d) {
    ASSERT_TRUE(d.ip_modem());
    d.username = "operator";
    d.password = "s3cret-pw";
  });
  page.Properties();
  const std::string entry = page.entries()[0];
  EXPECT_EQ(entry.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(entry.find("\tPassword=sealed:"), std::string::npos);
  ASSERT_TRUE(sheet_.Apply());
  const std::string section = "IPModem - 127.0.0.1:2323";
  EXPECT_EQ(Key(section, "Password").rfind("sealed:", 0), 0u);
  EXPECT_EQ(Key(section, "Username").rfind("sealed:", 0), 0u);
  EXPECT_EQ(quendal::ReadSecretValue(parlen_ini(), section, "Password"), "s3cret-pw");
  EXPECT_EQ(quendal::ReadSecretValue(parlen_ini(), section, "Username"), "operator");

  // Shown in the clear again; unchanged, nothing is listed.
  ModemLinkDialog again(parlen_ini(), section, prompter_);
  EXPECT_EQ(again.username, "operator");
  EXPECT_EQ(again.password, "s3cret-pw");
  std::string text;
  ASSERT_TRUE(again.Ok(&text));
  EXPECT_EQ(text, section);
  // A plain value typed into the file reads as typed and is left alone.
  WriteFile(parlen_ini(), "[PARLEN]\r\nDebug=Yes\r\n[" + section + "]\r\nPassword=plain\r\n");
  quendal::IniFlushCache();
  ModemLinkDialog plain(parlen_ini(), section, prompter_);
  EXPECT_EQ(plain.password, "plain");
  // So does one the gateway keeps scrambled: shown in the clear, kept as it is when unchanged.
  WriteFile(parlen_ini(), "[PARLEN]\r\nDebug=Yes\r\n[" + section + "]\r\nPassword=" +
                              ScramblePassword(GetPasswordScramblerKey(), "old-pw") + "\r\n");
  quendal::IniFlushCache();
  ModemLinkDialog scrambled(parlen_ini(), section, prompter_);
  EXPECT_EQ(scrambled.password, "old-pw");
  ASSERT_TRUE(scrambled.Ok(&text));
  EXPECT_EQ(text.find("Password="), std::string::npos);
  const std::string log =
      testing_support::Exists(home_ / "SMSDEBUG.LOG") ? ReadFile(home_ / "SMSDEBUG.LOG") : "";
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
}

// Add on the page, a route in Modem Connection, Apply: the real gateway opens the emulated port
// by its path and sends a queued message with AT+CMGS.
TEST_F(ModemDialogsTest, AppliedModemRunsInTheGatewayAndSends) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  ASSERT_FALSE(modem.device_path().empty());
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nInitRetryDelay=0\r\nRetryDelay=0\r\n");
  SmscPage& page = Open();
  control::SmscHooks().modem_dialog = [&](SmscPage& p, std::string& text) {
    if (text.empty()) {
      AddModemDialog add(p.entries(), {modem.device_path()});
      return add.TestAndAdd([](const std::string&, const std::string&) { return true; }) &&
             !(text = add.result()).empty();
    }
    ModemLinkDialog link(p.parlen_ini(), text, prompter_);
    link.route_field = "*";
    link.AddRoute();
    return link.Ok(&text);
  };
  page.Add();
  ASSERT_EQ(page.entries().size(), 1u);
  page.Properties();
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("PARLEN", "Modem1"), modem.device_path());
  EXPECT_EQ(Key("Modem - " + modem.device_path(), "Route1"), "*");

  SendThroughGateway(modem, "modemdlg");
}

}  // namespace

// The login typed into the dialog is stored sealed and the real gateway logs in with it in the
// clear: a telnet IP modem asks for both, then sends what was queued.
TEST_F(ModemDialogsTest, SealedIpModemLoginLetsTheGatewayLogIn) {
  AtModemEmulator modem(AtModemEmulator::Kind::kTcp);
  modem.SetGreeting("Login: ");
  modem.SetLoginAnswers(
      {{"gw", "Password: "}, {"s3cret-pw", "\r\nready> "}, {"connect modem", "\r\nOK\r\n"}});
  const std::string name = modem.ip_modem_name();
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\nRetryDelay=0\r\n[" + name +
                "]\r\nIPModemInitWaitFor1=ready>\r\nIPModemInitSend1=connect modem\\r\r\n");
  SmscPage& page = Open();
  EditWith([](ModemLinkDialog& d) {
    d.username = "gw";
    d.password = "s3cret-pw";
    d.route_field = "*";
    d.AddRoute();
  });
  page.Properties();
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(ReadFile(parlen_ini()).find("s3cret-pw"), std::string::npos);

  SendThroughGateway(modem, "ipmodemdlg");
  const std::vector<std::string> commands = modem.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "gw");
  EXPECT_EQ(commands[1], "s3cret-pw");
  EXPECT_EQ(ReadFile(home_ / "SMSDEBUG.LOG").find("s3cret-pw"), std::string::npos);
}
