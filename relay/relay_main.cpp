// The relay program: start-up in a fixed order, the one-second supervisor loop and the orderly
// shutdown.
#include "relay/relay_main.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "logs/alert_mail.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "platform/shared_block.h"
#include "platform/signals.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "http/http_message.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/delivery_jobs.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_alerts.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_purges.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_users.h"
#include "relay/adapt/media_converters.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/deliver/mms_to_email.h"
#include "relay/deliver/store_id.h"
#include "relay/dll/tolvex_dll.h"
#include "relay/deliver/phone_reports.h"
#include "relay/deliver/sms_web_view.h"
#include "relay/deliver/wap_pages.h"
#include "relay/deliver/route_handoff.h"
#include "relay/front/relay_connection.h"
#include "relay/pages/admin_pages.h"
#include "relay/pages/provisioning.h"
#include "relay/pages/signup_pages.h"
#include "relay/pages/user_pages.h"
#include "relay/mail/pop3_server.h"
#include "relay/mail/smtp_server.h"
#include "relay/mm1/retrieval.h"
#include "relay/mm1/mm1_submission.h"
#include "relay/mm1/reports_in.h"
#include "relay/mm7/mm7_server.h"
#include "relay/relay_listeners.h"
#include "relay/relay_service_startup.h"
#include "runtime/data_directories.h"
#include "runtime/database_recovery.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "runtime/shared_blocks.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "runtime/thread_registry.h"
#include "runtime/vasp_directories.h"
#include "text/content_converters.h"
#include "text/value_rules.h"

namespace {

void CreateEmptyIfMissing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kIniMode);
  if (fd >= 0) ::close(fd);
}

// "<sender>,<route>" of every outbound route whose VASP.INI names a preferred sender.
std::vector<std::string> ReadPreferredSenders() {
  std::vector<std::string> table;
  const std::string base = GetVaspConfigDirectory() + "VASPOUT/";
  for (const platform::DirEntry& e : platform::ListDirectory(base, "*")) {
    if (!e.is_dir || e.name.empty() || e.name[0] == '.') continue;
    std::string sender =
        quendal::IniGetString(base + e.name + "/VASP.INI", "VASP", "SenderAddress", "", 501);
    size_t type = sender.find("/TYPE=");
    if (type != std::string::npos) sender.resize(type);
    if (sender.empty()) continue;
    table.push_back(sender + "," + e.name);
    DebugLogF("main", "preferred sender = %s", table.back().c_str());
  }
  return table;
}

// The per-minute jobs resubmit stored messages through the delivery engine, each as a new
// message of its own store id.
int DeliverForJobs(const DeliverMmsCall& call, std::string* error) {
  MmsDeliveryArgs args;
  args.recipients = call.recipients;
  args.sender = call.sender;
  args.display_sender = call.display_sender;
  args.sender_full_name = call.full_name;
  args.peer = call.peer;
  args.submitted_by = call.submitter;
  args.message_number = call.id;
  args.store_id = NewStoreId();
  if (args.store_id.empty()) {
    if (error) *error = "no store id";
    return 0;
  }
  args.message_id = call.message_id;
  args.email_origin = call.from_email;
  args.pdu = call.pdu;
  if (!call.options.empty()) args.options.push_back(call.options);
  int taken = DeliverMMSMessage(args);
  if (!taken && error) *error = args.error_text;
  return taken;
}

// The delivery engine's e-mail branch: one mail file for the message's e-mail recipients.
void EmailBranch(DeliveryContext& ctx) {
  MmsToEmailCall call;
  call.sender = ctx.args.sender;
  call.display_sender = ctx.args.display_sender;
  call.peer_address = ctx.args.peer;
  call.message_number = ctx.args.message_number;
  call.store_id = ctx.args.store_id;
  call.email_origin = ctx.args.email_origin;
  call.pdu = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ctx.args.pdu.data()),
                                      ctx.args.pdu.size());
  call.recipients = ctx.args.recipients;
  if (!ConvertMmsToEmail(call)) ctx.failed = true;
}

// AMR parts of mails become WAV through the media converters, by way of two temporary files
// beside the relay's data.
bool AmrToWav(std::span<const uint8_t> amr, std::string& wav) {
  const std::string dir = GetTolvexDataDirectory() + "TEMP/";
  platform::MakeDirectories(dir);
  char name[64];
  std::snprintf(name, sizeof name, "amr2wav-%d-%08X", static_cast<int>(::getpid()),
                GetNextUniqueId());
  const std::string amr_path = dir + name + ".amr";
  const std::string wav_path = dir + name + ".wav";
  bool ok = platform::WriteWholeFile(
      amr_path, std::string_view(reinterpret_cast<const char*>(amr.data()), amr.size()));
  if (ok) {
    ConvertAMRtoWAV(amr_path, wav_path);
    ok = platform::ReadWholeFile(wav_path, wav, 64 * 1024 * 1024) && !wav.empty();
  }
  ::unlink(amr_path.c_str());
  ::unlink(wav_path.c_str());
  return ok;
}

void DeleteDynamicPort() {
  if (!TolvexIniGetProfileString("TOLVEX", "WebPortDynamic", "", 50).empty()) {
    TolvexIniWriteProfileString("TOLVEX", "WebPortDynamic", std::nullopt);
  }
}

uint16_t TolvexPort(std::string_view key) {
  return static_cast<uint16_t>(
      ParseLeadingNumber(TolvexIniGetProfileString("TOLVEX", key, "", 1024)));
}

void HourlyJobs() {
  RunHourlyPurges();
  if (LoadSqlLibrary() && Sarvoq().sqlShortURLCleanUp) Sarvoq().sqlShortURLCleanUp();
}

void MinuteJobs() {
  RunMinuteDeliveryJobs();
  SetRelayUserCount(TolvexGetUserCount());
  RefreshRelayUserCount();
}

std::string TriggerValue(size_t size) {
  return SMSIniGetProfileString("PARLEN", "ConfigurationUpdateTriggerRestart", "", size);
}

}  // namespace

int TolvexMain() {
  platform::ApplyGroupUmask();
  // A peer closing mid-write must give an error result, never end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // 1. The two settings files, created empty when missing.
  const std::string data = GetProgramDataDirectory();
  TolvexIniSetFilename(data + "TOLVEX.INI");
  CreateEmptyIfMissing(data + "TOLVEX.INI");
  SMSIniSetFilename(data + "PARLEN.INI");
  CreateEmptyIfMissing(data + "PARLEN.INI");

  // 2. Console events and the crash record; 3. the counters.
  platform::StartSignalWatcher([](int event) { HandlerRoutine(event); });
  InstallRelayCrashHandler();
  ConfigureRelayAlerts();
  InitCounterFiles();

  // 4. One relay per data root and instance.
  platform::SharedBlock block;
  int error = 0;
  switch (block.Create(platform::SharedBlockName(kRelaySharedBlockName), kRelaySharedBlockSize,
                       &error)) {
    case platform::SharedBlock::CreateResult::kCreated:
      break;
    case platform::SharedBlock::CreateResult::kAlreadyActive:
      std::fprintf(stderr, "%s is already active on this workstation.\n", kProductBanner);
      platform::StopSignalWatcher();
      return -1;
    case platform::SharedBlock::CreateResult::kError:
      std::fprintf(stderr, "Error %d creating shared memory area!\n", error);
      platform::StopSignalWatcher();
      return -1;
  }
  SetRelaySharedBlock(block.data());
  auto byte = [&block](int index) {
    return reinterpret_cast<std::atomic<uint8_t>*>(block.data() + index);
  };

  // 6. The settings, once; the debug log follows them.
  // The relay's converters may come from the system's PATH.
  SetConverterPathSearch(true);
  SetEmailAmrToWavConverter(AmrToWav);
  ReadRelaySettings();
  ReadRelayHttpSettings();
  ConfigureRelayDebugLog();
  // Damaged stores are repaired before the first reader, the user count just below.
  RecoverDamagedDatabases({"TOLVEXUSERS.DB"},
                          [](const std::string& text) { RaiseAlert(kAlertError, text); });
  RefreshRelayUserCount();

  // 7. Preferred senders of the outbound routes.
  std::vector<std::string> preferred = ReadPreferredSenders();
  SetPreferredSenderTable(preferred);
  {
    // The recipient routing's own table of the same entries.
    std::vector<PreferredSender> routing;
    for (const std::string& entry : preferred) {
      size_t comma = entry.rfind(',');
      routing.push_back({entry.substr(0, comma), entry.substr(comma + 1)});
    }
    SetPreferredSenderTable(std::move(routing));
  }

  // 8. SSL, with the server certificate.
  const bool ssl = SslAvailable();
  const bool server_cert = ssl && Fenlis().sslServerCertExists() != 0;
  SetRelaySslState(ssl, server_cert);

  // 9. Leftovers of a failed VASP queue run.
  std::string error_dir = GetRelayVaspQueueDirectory() + "ERROR";
  if (platform::StatPath(error_dir).exists) DeleteDirectoryTree(error_dir);

  // Files a power loss took after their group commit (stored messages, notifications), before
  // anything reads them.
  RecoverQueueJournals();
  // Then what a crash left half made: stored messages without record, route records without
  // their MMS, MMS-IN part folders without header.
  PurgeCrashLeftovers(time(nullptr));
  // The journals ready before the listeners open, so the first submission does not wait.
  OpenQueueJournals();

  // 10, 11. The user store, its migration and the old per-user files.
  {
    char record[TOLVEX_RECORD_SIZE];
    TolvexFindUserRecord("TestEntry", record);
  }
  StartRelayThread("MoveTolvexUsersFiles", MoveTolvexUsersFiles);
  StartRelayThread("TolvexMigrateUserDBThread", [] { TolvexMigrateUserDB(); });
  SetRelayUserCount(TolvexGetUserCount());

  // 12. Ports.
  uint16_t web_port_ssl = server_cert ? TolvexPort("WebPortSSL") : 0;
  DeleteDynamicPort();
  uint16_t web_port = TolvexPort("WebPort");
  if (web_port == 0 && web_port_ssl == 0) web_port = 8080;

  // 13. Listeners; the web ports are served by the connection handler and its front ends,
  // and the delivery engine gets the branches of the route queue and the reports.
  RelayFrontHandlers front;
  front.retrieval = ServeStoredFile;
  front.send_req = [](RelayRequest& req) { ProcessMm1Submission(req, false); };
  front.forward_req = [](RelayRequest& req) { ProcessMm1Submission(req, true); };
  front.mm7 = ProcessMM7Request;
  front.read_report = [](RelayRequest& r) { ProcessMm1Report(r, r.mms_version, 0x87); };
  front.delivery_report = [](RelayRequest& r) { ProcessMm1Report(r, r.mms_version, 0x86); };
  front.admin = relay_pages::ProcessAdminRequest;
  front.provision = relay_pages::ProcessProvisionRequest;
  front.signup = relay_pages::ProcessSignupRequest;
  front.user = relay_pages::ProcessUserRequest;
  front.password = relay_pages::ProcessPasswordRequest;
  SetRelayFrontHandlers(front);
  DeliveryBranchHooks branches = GetDeliveryBranchHooks();
  branches.route_queue = RouteQueueBranch;
  branches.phone_reports = PhoneReportsBranch;
  branches.email = EmailBranch;
  branches.web_pages = DeliverWebPages;
  branches.sms_web_view = DeliverSmsWebView;
  SetDeliveryBranchHooks(std::move(branches));
  SetRelayConnectionHandlers(ThreadProcessConnection, ThreadProcessConnectionSMTP,
                             ThreadProcessConnectionPOP3);
  if (web_port != 0) StartRelayThread("ThreadListenForConnections", ThreadListenForConnections);
  if (web_port_ssl != 0) {
    StartRelayThread("ThreadListenForSSLConnections", ThreadListenForSSLConnections);
  }
  if (web_port == 0) {
    StartRelayThread("ThreadListenForConnectionsDynamic", ThreadListenForConnectionsDynamic);
  }
  StartRelayThread("ThreadListenSMTPIn", ThreadListenSMTPIn);

  // 14. The start-up report names the listeners open two seconds on.
  SleepUnlessStopping(2000);
  std::vector<std::string> report = {std::string(kProductBanner) + " service started."};
  RelayListenSockets& sockets = RelayListeners();
  char line[64];
  if (uint16_t p = ListeningPort(sockets.web.load())) {
    std::snprintf(line, sizeof line, "  Using web port %u.", p);
    report.push_back(line);
  }
  if (uint16_t p = ListeningPort(sockets.ssl_web.load())) {
    std::snprintf(line, sizeof line, "  Using SSL web port %u.", p);
    report.push_back(line);
  }
  if (uint16_t p = ListeningPort(sockets.smtp.load())) {
    std::snprintf(line, sizeof line, "  Using SMTP port %u.", p);
    report.push_back(line);
  }
  std::string report_text;
  for (const std::string& l : report) {
    DebugLog("main", l);
    if (!report_text.empty()) report_text += "\r\n";
    report_text += l;
  }
  RaiseAlert(kAlertInformation, report_text);

  // 15. The other long-running threads.
  StartRelayThread("ThreadListenPOP3In", ThreadListenPOP3In);
  SetDeliverMmsHook(DeliverForJobs);
  StartRelayServiceThreads();

  // 16, 17. The activity log, and the restart trigger's value at start.
  OpenActivityLog(true);
  const std::string reference = TriggerValue(51);

  int last_hour = -1;
  int last_minute = -1;
  while (!IsStopping() && byte(kRelayStopRequest)->load() == 0) {
    platform::LocalTime now = platform::LocalTimeNow();
    if (now.hour != last_hour) {
      last_hour = now.hour;
      HourlyJobs();
    }
    if (now.minute != last_minute) {
      last_minute = now.minute;
      MinuteJobs();
    }
    std::string trigger = TriggerValue(501);
    if (::strcasecmp(trigger.c_str(), reference.c_str()) > 0) {
      byte(kRelayStopRequest)->store(1);
      DebugLog("main", "Restarting for configuration update");
      SetStopFlag();
      break;
    }
    FlushStatsCounters();
    RefreshCrashHandlerClock();
    SleepUnlessStopping(1000);
  }

  // Shutdown. The listeners close their own sockets as they see the flag: closing one under a
  // thread that polls it could hand its number to another file.
  SetStopFlag();
  while (GetRunningThreadCount() != 0) ::usleep(50 * 1000);
  CheckpointQueueJournal();
  SetPreferredSenderTable(std::vector<std::string>{});
  SetPreferredSenderTable(std::vector<PreferredSender>{});
  SmsAccountingKeepAlivePool().CloseAll();
  MmsAccountingKeepAlivePool().CloseAll();
  MmsRoutingKeepAlivePool().CloseAll();
  RaiseAlert(kAlertInformation, std::string(kProductBanner) + " service stopped.");
  DebugLog("main", "Shutdown:  Closing log files");
  CloseActivityLog();
  CloseDebugLog();
  DeleteDynamicPort();
  SetRelaySharedBlock(nullptr);
  block.Close();
  CloseStatsCounters();
  platform::StopSignalWatcher();
  std::fputs("Shutdown complete!", stderr);
  return 0;
}
