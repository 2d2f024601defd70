// The service switches against the real gateway and relay on a throw-away data root.
#include "control/model/service_control.h"

#include <sys/stat.h>

#include <algorithm>

#include "control/model/program_state.h"
#include "service_test_support.h"

namespace {
using namespace control_test;

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty what gives the length of text plus one.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes the rights away for its scope: root drops its effective user to nobody; another user
// loses write access to the data root.
class WithoutRights {
 public:
  // Only the effective user changes, so the process can become root again later. For another user,
  // mode 0500 still lets the folder be read and entered, but no file in it can be created, renamed
  // or removed.
  explicit WithoutRights(const std::string& home) : home_(home) {
    if (::geteuid() == 0) {
      dropped_ = ::seteuid(65534) == 0;
    } else {
      ::chmod(home_.c_str(), 0500);
    }
  }
  // dropped_ is set only if the switch to nobody worked, so the destructor undoes the step that
  // was really taken.
  ~WithoutRights() {
    if (dropped_)
      EXPECT_EQ(::seteuid(0), 0);
    else
      ::chmod(home_.c_str(), 0700);
  }

 private:
  std::string home_;
  bool dropped_ = false;
};

TEST_F(ServiceTest, StartAndStopEachServiceThroughItsSwitches) {
  ASSERT_TRUE(control::BindRelayLibrary());
  struct Case {
    ServiceKind kind;
    const char* start;
    const char* stop;
    uint16_t port;
  };
  for (const Case& c :
       {Case{ServiceKind::kGateway, "-STARTSMSSERVICE", "-STOPSMSSERVICE", web_port_},
        Case{ServiceKind::kRelay, "/startmmsservice", "/StopMmsService", relay_port_}}) {
    SCOPED_TRACE(c.start);
    ASSERT_TRUE(Switches({c.start}));
    EXPECT_TRUE(IsServiceRunning(c.kind));
    EXPECT_TRUE(Answers(c.port)) << Output(c.kind);
    // Started, not installed: the local controller needs no record to run the program.
    EXPECT_FALSE(IsServiceInstalled(c.kind));

    platform::SharedBlock block;
    const char* name =
        c.kind == ServiceKind::kGateway ? kGatewaySharedBlockName : kRelaySharedBlockName;
    ASSERT_TRUE(block.Open(platform::SharedBlockName(name), 512));
    ASSERT_EQ(block.data()[kSharedStopRequest], 0);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(Switches({c.stop}));
    EXPECT_LT(std::chrono::steady_clock::now() - since, kServiceWaitLimit);
    EXPECT_FALSE(IsServiceRunning(c.kind));
    // The stop went through the block (the mapping outlives its owner).
    EXPECT_EQ(block.data()[kSharedStopRequest], 1);
    // The service lets go of its block before its last line, so the line may come a moment
    // after the stop returned.
    EXPECT_TRUE(WaitFor([&] { return Count(Output(c.kind), "Shutdown complete!") == 1u; }))
        << Output(c.kind);
  }
  EXPECT_TRUE(prompter_.texts.empty());
}

TEST_F(ServiceTest, AStartOfARunningServiceSaysSoAndStartsNoSecond) {
  ASSERT_TRUE(Switches({"-STARTSMSSERVICE"}));
  const pid_t first = ServicePid(ServiceKind::kGateway);
  ASSERT_TRUE(IsServiceRunning(ServiceKind::kGateway));
  control::StartGatewayService(1);
  EXPECT_EQ(prompter_.texts, std::vector<std::string>{"Error 114 starting service"});
  // The pid is read from the file the local controller writes when it starts a service, so the
  // same number means that nothing new was started.
  EXPECT_EQ(ServicePid(ServiceKind::kGateway), first);
  EXPECT_EQ(Count(Output(ServiceKind::kGateway), "is already active"), 0u);
}

TEST_F(ServiceTest, RestartWritesALaterTriggerAndBringsBothServicesBack) {
  ASSERT_TRUE(control::BindRelayLibrary());
  ASSERT_TRUE(Switches({"-STARTSMSSERVICE"}));
  ASSERT_TRUE(Switches({"-STARTMMSSERVICE"}));
  ASSERT_TRUE(Answers(web_port_));
  ASSERT_TRUE(Answers(relay_port_));
  const pid_t gateway = ServicePid(ServiceKind::kGateway);
  const pid_t relay = ServicePid(ServiceKind::kRelay);
  ASSERT_GT(gateway, 0);
  ASSERT_GT(relay, 0);

  ASSERT_TRUE(Switches({"-RESTARTSMSSERVICE"}));
  const std::string trigger = Trigger();
  EXPECT_EQ(trigger.size(), 14u);
  EXPECT_TRUE(std::all_of(trigger.begin(), trigger.end(), [](char c) {
    return c >= '0' && c <= '9';
  })) << trigger;
  EXPECT_EQ(control::LastRestartTrigger(), trigger);
  // Both stopped on the trigger and run again as new processes.
  EXPECT_TRUE(IsServiceRunning(ServiceKind::kGateway));
  EXPECT_TRUE(WaitFor([&] { return IsServiceRunning(ServiceKind::kRelay); }));
  EXPECT_NE(ServicePid(ServiceKind::kGateway), gateway);
  EXPECT_NE(ServicePid(ServiceKind::kRelay), relay);
  // An old process's last line may follow the new start by a moment.
  for (ServiceKind kind : {ServiceKind::kGateway, ServiceKind::kRelay})
    EXPECT_TRUE(WaitFor([&] { return Count(Output(kind), "Shutdown complete!") == 1u; }))
        << Output(kind);
  EXPECT_TRUE(Answers(web_port_));
  EXPECT_TRUE(Answers(relay_port_));

  // The relay's own restart through the library: a new relay, the gateway untouched.
  const pid_t gateway_now = ServicePid(ServiceKind::kGateway);
  const pid_t relay_now = ServicePid(ServiceKind::kRelay);
  ASSERT_TRUE(Switches({"-RESTARTMMSSERVICE"}));
  EXPECT_TRUE(IsServiceRunning(ServiceKind::kRelay));
  EXPECT_NE(ServicePid(ServiceKind::kRelay), relay_now);
  EXPECT_EQ(ServicePid(ServiceKind::kGateway), gateway_now);
  EXPECT_EQ(Trigger(), trigger);
  EXPECT_TRUE(prompter_.texts.empty());
}

TEST_F(ServiceTest, WithoutRightsEveryControlSwitchShowsTheMessageAndChangesNothing) {
  ASSERT_TRUE(control::BindRelayLibrary());
  ASSERT_TRUE(Switches({"-STARTSMSSERVICE"}));
  ASSERT_TRUE(Switches({"-STARTMMSSERVICE"}));
  const pid_t gateway = ServicePid(ServiceKind::kGateway);
  const pid_t relay = ServicePid(ServiceKind::kRelay);
  const std::string ini = ReadFile(home_ / "PARLEN.INI");
  {
    // The inner block gives the rights back before the checks below and before the tear-down has
    // to stop both services.
    WithoutRights no_rights(home_.path());
    for (const char* s : {"-RESTARTSMSSERVICE", "-STOPSMSSERVICE", "-STARTSMSSERVICE",
                          "-STOPMMSSERVICE", "-RESTARTMMSSERVICE"}) {
      SCOPED_TRACE(s);
      prompter_.texts.clear();
      // A refused switch still counts as matched and ends with code 0; the refusal shows only in
      // the box.
      ASSERT_TRUE(Switches({s}));
      EXPECT_EQ(prompter_.texts,
                std::vector<std::string>{
                    "Administrator rights are required for service installation or modification."});
    }
    prompter_.texts.clear();
    // Installing has its own wording and shows two boxes, first the reason and then the failure.
    ASSERT_TRUE(Switches({"-INSTALLSMSSERVICE"}));
    EXPECT_EQ(prompter_.texts, (std::vector<std::string>{
                                   "Administrator rights are required for service installation.",
                                   "Service installation failed!"}));
  }
  // No trigger written, nothing stopped, restarted or installed.
  EXPECT_EQ(ReadFile(home_ / "PARLEN.INI"), ini);
  EXPECT_EQ(Trigger(), "");
  EXPECT_TRUE(IsServiceRunning(ServiceKind::kGateway));
  EXPECT_TRUE(IsServiceRunning(ServiceKind::kRelay));
  EXPECT_EQ(ServicePid(ServiceKind::kGateway), gateway);
  EXPECT_EQ(ServicePid(ServiceKind::kRelay), relay);
  EXPECT_FALSE(IsServiceInstalled(ServiceKind::kGateway));
  EXPECT_EQ(Count(Output(ServiceKind::kGateway), "Shutdown complete!"), 0u);
}

TEST_F(ServiceTest, FromTheWindowWithoutRightsPkexecRunsTheSwitchOnceTheUserAgrees) {
  // A stand-in for pkexec that only notes what it was asked to run.
  TempDir fake;
  // The script may run as nobody, who must be able to create the args file in this folder.
  ASSERT_EQ(::chmod(fake.path().c_str(), 0777), 0);
  const std::string args = fake / "args";
  // Each argument goes on a line of its own, which is the form compared below.
  WriteFile(fake / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + "\n");
  ASSERT_EQ(::chmod((fake / "pkexec").c_str(), 0755), 0);
  // The folder comes first in PATH, so this pkexec is found before a real one.
  ScopedEnv path("PATH", fake.path() + ":" + std::getenv("PATH"));
  const std::string confirm =
      "Administrator rights are required for service installation or modification.\r\n\r\n"
      "If you continue,";
  const std::string rights =
      "Administrator rights are required for service installation or modification.";
  // Declared last and so destroyed first: the rights are back before PATH and the folder are
  // cleaned up.
  WithoutRights no_rights(home_.path());

  prompter_.answers = {control::PromptAnswer::kNo};
  // 0 is the call from the window, 1 the one from the command line. After kNo the plain rights
  // message follows the question, and pkexec is not run.
  control::RestartGatewayService(0);
  ASSERT_EQ(prompter_.texts.size(), 2u);
  EXPECT_EQ(prompter_.texts[0].substr(0, confirm.size()), confirm);
  EXPECT_EQ(prompter_.texts[1], rights);
  EXPECT_FALSE(Exists(args));

  prompter_.texts.clear();
  prompter_.answers = {control::PromptAnswer::kYes};
  control::RestartGatewayService(0);
  ASSERT_EQ(prompter_.texts.size(), 1u);
  // The call does not wait for pkexec to finish, so the file may appear only after it returns.
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(args).empty(); }));
  // pkexec starts programs with a cleared environment, so env hands the data root and the instance
  // to the raised program; without them it would work on another root.
  EXPECT_EQ(ReadFile(args), platform::FindProgramOnPath("env") + "\nZORVAT_HOME=" + home_.dir() +
                                "\nZORVAT_INSTANCE=" + platform::InstanceName() + "\n" +
                                TestBinDir() + "/Parlen\n/RESTARTSMSSERVICE\n");
  // The raised child writes the trigger, not this process.
  EXPECT_EQ(Trigger(), "");

  // The command line never re-runs the program.
  ::unlink(args.c_str());
  prompter_.texts.clear();
  prompter_.answers = {control::PromptAnswer::kYes};
  control::StopGatewayService(1);
  // The waiting kYes is not used: the only box is the plain message, with no question before it.
  EXPECT_EQ(prompter_.texts, std::vector<std::string>{rights});
  EXPECT_FALSE(Exists(args));
}

}  // namespace
