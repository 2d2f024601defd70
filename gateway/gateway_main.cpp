// The gateway program: start-up in a fixed order, the one-second loop, and an orderly shutdown.
#include "gateway/gateway_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "gateway/common/alerts.h"
#include "gateway/common/bulk_queue.h"
#include "gateway/common/connection_activity.h"
#include "gateway/common/housekeeping.h"
#include "gateway/common/inbound_wake_events.h"
#include "queue/interface_list.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/common/routing_db.h"
#include "gateway/common/startup_tables.h"
#include "runtime/database_recovery.h"
#include "gateway/global_settings.h"
#include "gateway/inbound/inbound_filing.h"
#include "gateway/inbound/inbound_worker.h"
#include "gateway/inbound/mms_retrieval.h"
#include "gateway/inbound/two_way_mms.h"
#include "gateway/smpp_server/smpp_client_submissions.h"
#include "gateway/smpp_server/smpp_server_connections.h"
#include "gateway/smsc/interface_thread.h"
#include "gateway/smsc/long_message_locks.h"
#include "gateway/smsc/queue_walk_support.h"
#include "gateway/smsc/user_queue_limits.h"
#include "gateway/wap_push_udp.h"
#include "gateway/web/php_pages.h"
#include "gateway/web/provisioning.h"
#include "gateway/web/relay_user_store.h"
#include "gateway/web/web_server.h"
#include "http/http_client.h"
#include "http/http_message.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "net/bind_address.h"
#include "net/socket_close.h"
#include "platform/clock.h"
#include "platform/modes.h"
#include "platform/shared_block.h"
#include "platform/signals.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "queue/queue_file.h"
#include "queue/queue_walk.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "runtime/settings_record.h"
#include "runtime/shared_blocks.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "runtime/thread_registry.h"
#include "text/text_format.h"
#include "text/value_rules.h"

namespace {

// 2-way threads when 2WaySMSThreadCount is empty but a 2-way command is set.
constexpr uint32_t kDefaultTwoWayThreadCount = 4;

// A TCP listener of main: the socket (-1 for none) and the port it is bound to.
struct Listener {
  int sock = -1;
  uint16_t port = 0;
};

// Makes the INI file exist so later writers and readers find it.
void CreateEmptyIfMissing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kIniMode);
  if (fd >= 0) ::close(fd);
}

uint16_t ReadPort(std::string_view key) {
  return static_cast<uint16_t>(
      ParseLeadingNumber(SMSIniGetProfileString("PARLEN", key, "", 16384)));
}

// Creates, binds and listens; debug texts name the failing call. False leaves sock at -1.
bool OpenListener(Listener& l, uint16_t port, const char* open_text, const char* bind_text,
                  const char* listen_text) {
  l.sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.sock < 0) {
    DebugLog("main", open_text);
    return false;
  }
  int one = 1;
  ::setsockopt(l.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = GetBindAddress();
  addr.sin_port = htons(port);
  const char* failed = nullptr;
  if (::bind(l.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    failed = bind_text;
  else if (::listen(l.sock, 100) != 0)
    failed = listen_text;
  if (failed) {
    DebugLogF("main", failed, static_cast<unsigned long>(errno));
    CloseSocketGracefully(l.sock);
    l.sock = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(l.sock, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);
  return true;
}

// A listening socket has no peer to drain: shut it down so a waiting accept ends, then close.
void CloseListener(Listener& l) {
  if (l.sock < 0) return;
  ::shutdown(l.sock, SHUT_RDWR);
  ::close(l.sock);
  l.sock = -1;
}

// Binds UDP port 2948 on any address and starts the receiver; -1 when the port is not free.
int OpenWapPushSocket() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(2948);
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    DebugLogF("main",
              "Error %lu binding to UDP Server socket 2948 to listen for MMS Notifications over IP",
              static_cast<unsigned long>(errno));
    if (sock >= 0) ::close(sock);
    return -1;
  }
  if (!StartFramedThread("ThreadReceiveWAPPushUDP", [sock] { ThreadReceiveWAPPushUDP(sock); })) {
    ::close(sock);
    return -1;
  }
  DebugLog("main", "Listen for MMS Notifications over IP active");
  return sock;
}

std::string ReadRestartTrigger() {
  return SMSIniGetProfileString("PARLEN", "ConfigurationUpdateTriggerRestart", "", 51);
}

}  // namespace

uint32_t GetBindAddress() {
  return HostBindAddress(SMSIniGetProfileString("PARLEN", "IPAddress", "", 251));
}

int GatewayMain(int /*argc*/, char** /*argv*/) {
  platform::ApplyGroupUmask();
  // A peer closing mid-write must give an error result, never end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // 1. The two settings files, created empty when missing.
  std::string data_dir = GetProgramDataDirectory();
  SMSIniSetFilename(data_dir + "PARLEN.INI");
  TolvexIniSetFilename(data_dir + "TOLVEX.INI");
  CreateEmptyIfMissing(SMSIniGetFilename());
  CreateEmptyIfMissing(TolvexIniGetFilename());

  // 2. The console control handler: the stop signals, handled on a normal thread.
  platform::StartSignalWatcher([](int type) { HandlerRoutine(type); });
  InstallCrashHandler();

  // Queue files a power loss took come back from the submission journal before anything
  // counts or walks the queues.
  RecoverQueueJournals();

  // 3-4. Registry, statistics counters and wake events (the locks are the modules' own).
  ResetThreadRegistry();
  InitStatsCounters();
  InboundWakeEvents& wake = GetInboundWakeEvents();

  // 5. The single-instance block.
  platform::SharedBlock shared;
  int shm_error = 0;
  switch (shared.Create(platform::SharedBlockName(kGatewaySharedBlockName), kGatewaySharedBlockSize,
                        &shm_error)) {
    case platform::SharedBlock::CreateResult::kCreated:
      break;
    case platform::SharedBlock::CreateResult::kAlreadyActive:
      fprintf(stderr, "%s is already active on this workstation.\n", kProductBanner);
      platform::StopSignalWatcher();
      return -1;
    case platform::SharedBlock::CreateResult::kError:
      fprintf(stderr, "Error %lu creating shared memory area!\n",
              static_cast<unsigned long>(shm_error));
      platform::StopSignalWatcher();
      return -1;
  }
  uint8_t* block = shared.data();
  // The journals ready before the listeners open, so the first submission does not wait.
  OpenQueueJournals();

  // 7-8. Global settings.
  ReadGlobalSettings();
  ReadHttpSettings();
  // PHP workers a killed run left behind would pile up over restarts; with the block held, no
  // other run of this gateway owns them.
  ReapStrayPHPWorkers();
  GatewaySettings& settings = Settings();
  settings.ip_notify = !TolvexIniGetSection("IPNotify").empty();

  // 9-10. SSL and the web ports: without the SSL plug-in no SSL port is read at all.
  settings.ssl_available = SslAvailable();
  settings.server_cert_present = settings.ssl_available && Fenlis().sslServerCertExists() != 0;
  settings.web_port_ssl = settings.server_cert_present ? ReadPort("WebPortSSL") : 0;
  settings.web_port = ReadPort("WebPort");
  if (settings.web_port == 0 && settings.web_port_ssl == 0) settings.web_port = 8800;
  settings.ssl_redirect = false;
  if (settings.web_port != 0 && settings.web_port_ssl != 0)
    settings.ssl_redirect = IsYes(SMSIniGetProfileString("PARLEN", "SSLRedirect", "", 16384));

  // The HTTP client serves the gateway's own PHP URLs in-process.
  SetLocalPhpHandler(ProcessLocalPHPRequest);

  // 11. The protocol plug-ins: SMPP, UCP, CIMD.
  bool debug_protocol = settings.debug && !settings.no_debug_protocol;
  if (BindMordax()) {
    Mordax().SMPPSetDebugMode(debug_protocol ? 1 : 0);
    if (Mordax().SMPPServerSetActivityCallback)
      Mordax().SMPPServerSetActivityCallback(SmppServerActivityCallback);
    if (Mordax().SMPPServerSetReceiveMessageCallback)
      Mordax().SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback);
  }
  if (BindUlvane()) Ulvane().UCPSetDebugMode(debug_protocol ? 1 : 0);
  if (BindCorvish()) Corvish().CIMDSetDebugMode(debug_protocol ? 1 : 0);

  // Damaged stores are repaired before the first reader: the RECV.FLG refresh reads the user
  // store, and the listeners' logins and receipts read the others.
  LoadSqlLibrary();
  RecoverDamagedDatabases({"SMSUSERS.DB", "SMSCMSGID.DB", "MMSNOTIFY.DB", "TOLVEXUSERS.DB"},
                          [](const std::string& text) { RaiseAlert(kAlertError, text); });

  // 12. RECV.FLG markers of the accounts.
  RefreshReceiveFlags();

  // 13. Web listener.
  Listener web, web_ssl, smpp, smpp_ssl;
  if (settings.web_port != 0) {
    OpenListener(web, settings.web_port, "Error opening web socket", "Error %lu from socket bind",
                 "Error %lu from socket listen");
    if (web.sock < 0) {
      block[kSharedWebPortBusy] = 1;
      RaiseDailyAlert("SOCKET.ERR", 1,
                      Printf("%s not started, unable to allocate web port %u", kProductBanner,
                             static_cast<unsigned>(settings.web_port)));
      SleepUnlessStopping(30000);
      platform::StopSignalWatcher();
      return -1;
    }
  }
  // 14. SSL web listener.
  if (settings.web_port_ssl != 0) {
    OpenListener(web_ssl, settings.web_port_ssl, "Error opening SSL socket",
                 "Error %lu from SSL socket bind", "Error %lu from SSL socket listen");
    if (web_ssl.sock < 0 && web.sock < 0) {
      block[kSharedWebPortBusy] = 1;
      RaiseDailyAlert("SOCKET.ERR", 1,
                      Printf("%s not started, unable to allocate SSL web port %u", kProductBanner,
                             static_cast<unsigned>(settings.web_port_ssl)));
      SleepUnlessStopping(30000);
      platform::StopSignalWatcher();
      return -1;
    }
  }
  // 15.
  block[kSharedWebStarted] = 1;
  if (web.sock >= 0)
    DebugLogF("main", "%s Web server started on port number %u", kProductBanner,
              static_cast<unsigned>(web.port));
  if (web_ssl.sock >= 0)
    DebugLogF("main", "SSL Web server started on port number %u",
              static_cast<unsigned>(web_ssl.port));

  // 16. SMPP server listeners, only with the SMPP plug-in; a busy port does not stop start-up.
  if (Mordax().SMPPBind) {
    settings.smpp_port = ReadPort("SMPPPort");
    if (settings.smpp_port != 0) {
      if (OpenListener(smpp, settings.smpp_port, "Error opening SMPP server socket",
                       "Error %lu from SMPP socket bind", "Error %lu from SMPP socket listen")) {
        block[kSharedSmppStarted] = 1;
        DebugLogF("main", "Zorvat SMS/MMS Gateway SMPP server started on port number %u",
                  static_cast<unsigned>(smpp.port));
      } else {
        block[kSharedSmppPortBusy] = 1;
        RaiseAlert(1, Printf("SMPP server not started, unable to allocate port %u",
                             static_cast<unsigned>(settings.smpp_port)));
      }
    }
    settings.smpp_port_ssl = settings.server_cert_present ? ReadPort("SMPPPortSSL") : 0;
    if (settings.smpp_port_ssl != 0) {
      if (OpenListener(smpp_ssl, settings.smpp_port_ssl, "Error opening SMPP server socket",
                       "Error %lu from SMPP SSL socket bind",
                       "Error %lu from SMPP SSL socket listen")) {
        block[kSharedSmppStarted] = 1;
        DebugLogF("main", "Zorvat SMS/MMS Gateway SMPP SSL server started on port number %u",
                  static_cast<unsigned>(smpp_ssl.port));
      } else {
        block[kSharedSmppPortBusy] = 1;
        RaiseAlert(1, Printf("SMPP SSL server not started, unable to allocate port %u",
                             static_cast<unsigned>(settings.smpp_port_ssl)));
      }
    }
  }

  // 17. The started notice.
  std::string started = Printf("%s service started.", kProductBanner);
  if (web.sock >= 0) started += Printf("  Using web port %u.", static_cast<unsigned>(web.port));
  if (web_ssl.sock >= 0)
    started += Printf("  Using web SSL port %u.", static_cast<unsigned>(web_ssl.port));
  if (smpp.sock >= 0) started += Printf("  Using SMPP port %u.", static_cast<unsigned>(smpp.port));
  if (smpp_ssl.sock >= 0)
    started += Printf("  Using SMPP SSL port %u.", static_cast<unsigned>(smpp_ssl.port));
  RaiseAlert(0, started);

  // 18-21. Start-up tables.
  StartupTables& tables = GetStartupTables();
  BuildClientAddressLists(tables);
  BuildRouteTable(tables);
  BuildPreferredSenderTable(tables);
  ReadExtraHttpArgList(tables);

  // Provisioning of relay users writes the relay's own store.
  SetRelayUserStore(SqlRelayUserStore());

  // 22. Listener threads, one for each open socket; one that cannot start ends the program.
  using ListenerBody = void (*)(int);
  const struct {
    Listener* listener;
    const char* name;
    ListenerBody body;
  } listener_threads[] = {
      {&web, "ThreadListenForConnections", &ThreadListenForConnections},
      {&web_ssl, "ThreadLsitenForSSLConnections", &ThreadListenForSSLConnections},
      {&smpp, "ThreadListenForSMPPConnections", &ThreadListenForSMPPConnections},
      {&smpp_ssl, "ThreadListenForSSLSMPPConnections", &ThreadListenForSSLSMPPConnections},
  };
  for (const auto& entry : listener_threads) {
    if (entry.listener->sock < 0) continue;
    const int sock = entry.listener->sock;
    const ListenerBody body = entry.body;
    if (!StartFramedThread(entry.name, [body, sock] { body(sock); })) {
      DebugLog("main", "Error starting thread");
      CloseSocketGracefully(sock);
      entry.listener->sock = -1;
      platform::StopSignalWatcher();
      return -1;
    }
  }

  // 23. Today's SMSOUT log (the SQL plug-in was bound, and its stores repaired, before step 12).
  OpenOutLog();
  RoutingDbInit();
  StartFramedThread("ThreadFlushCounters", ThreadFlushCounters);

  // 24. The optional queue cache, ready before any interface thread scans.
  if (settings.use_qcache) {
    StartFramedThread("ThreadProcessQCache", ThreadProcessQCache);
    while (!IsQCacheReady() && !IsStopping()) SleepUnlessStopping(100);
  }

  // Long-message locks a killed gateway left behind go before any interface thread claims.
  RemoveLeftOverLongMessageLocks();

  // 25. Virtual SMSC settings kept for routing.
  settings.enable_local_routing_thread =
      IsYes(SMSIniGetProfileString("PARLEN", "EnableLocalRoutingThread", "", 16384));
  settings.dudoduv_enabled = IsYes(SMSIniGetProfileString("PARLEN", "DUDOduvEnabled", "", 16384));
  if (settings.enable_local_routing_thread || settings.dudoduv_enabled)
    StartFramedThread("ThreadProcessModem", [] { ThreadProcessModem(0); });

  // 26. WAP push datagrams on UDP port 2948.
  int udp = -1;
  if (IsYes(SMSIniGetProfileString("PARLEN", "ListenMMSNotificationIP", "", 16384)))
    udp = OpenWapPushSocket();

  // Files the inbound side re-routes go into the sending side's route cache.
  SetInboundRouteCacheHook(&MessageRoutesAdd);

  // 27. One thread per transmitter of every configured interface.
  for (uint32_t argument : InterfaceThreadArguments())
    StartFramedThread("ThreadProcessModem", [argument] { ThreadProcessModem(argument); });

  // 28. Inbound workers: the fixed pair and the receipt worker, then two more per further 2-way
  // thread and a second receipt worker. Receipts arriving as .rec files wait for their own
  // worker; those whose SMSC id must be resolved (.rct) for the receipt worker.
  const bool receipt_processing =
      IsYes(SMSIniGetProfileString("PARLEN", "EnableReceiptProcessing", "Yes"));
  StartFramedThread("ThreadProcessInboundSMS", [] { ThreadProcessInboundSMS(1); });
  StartFramedThread("ThreadProcessInboundSMS", [] { ThreadProcessInboundSMS(2); });
  if (receipt_processing)
    StartFramedThread("ThreadProcessInboundReceipts", [] { ThreadProcessInboundReceipts(0); });
  {
    std::string count_text = SMSIniGetProfileString("PARLEN", "2WaySMSThreadCount", "", 16384);
    uint32_t two_way_threads = 0;
    if (!count_text.empty())
      two_way_threads = ParseLeadingNumber(count_text);
    else if (!SMSIniGetProfileString("PARLEN", "ReceiveSMSCommand1", "", 16384).empty())
      two_way_threads = kDefaultTwoWayThreadCount;
    for (uint32_t i = 1; i < two_way_threads; ++i) {
      StartFramedThread("ThreadProcessInboundSMS", [] { ThreadProcessInboundSMS(0); });
      StartFramedThread("ThreadProcessInboundSMS", [] { ThreadProcessInboundSMS(2); });
    }
    if (two_way_threads > 1 && receipt_processing)
      StartFramedThread("ThreadProcessInboundReceipts", [] { ThreadProcessInboundReceipts(0); });
  }

  // 29. Workers of the queues, in start order.
  StartFramedThread("ThreadProcessInboundMMS", [] { ThreadProcessInboundMMS(""); });
  StartFramedThread("ThreadScanAlerts", ThreadScanAlerts);
  for (int i = 0; i < 3; ++i) StartFramedThread("ThreadProcessBulkQ", ThreadProcessBulkQ);
  StartFramedThread("ThreadProcessDelayQ", ThreadProcessDelayQ);
  StartFramedThread("ThreadProcessUserQLimits", ThreadProcessUserQLimits);
  StartFramedThread("ThreadProcess2WayMMS", ThreadProcess2WayMMS);

  // 30. The restart trigger's reference value, then the main loop.
  std::string trigger_at_start = ReadRestartTrigger();
  int last_hour = -1;
  int last_minute = -1;
  while (!IsStopping() && block[kSharedStopRequest] == 0) {
    platform::LocalTime now = platform::LocalTimeNow();
    if (now.hour != last_hour) {
      last_hour = now.hour;
      PurgeOldLogs();
      PurgeOldData();
    }
    if (now.minute != last_minute) {
      last_minute = now.minute;
      ReapIdlePHPWorkers();
    }
    RefreshCrashHandlerClock();
    FlushStatsCounters();
    ProcessPendingLockCleanup(false);
    // A later trigger written by the control program restarts the service.
    std::string trigger = ReadRestartTrigger();
    if (strcasecmp(trigger.c_str(), trigger_at_start.c_str()) > 0) {
      SetStopFlag();
      block[kSharedStopRequest] = 1;
      DebugLog("main", "Restarting for configuration update");
    }
    SleepUnlessStopping(1000);
  }

  // Shutdown.
  SetStopFlag();
  CloseListener(web);
  CloseListener(web_ssl);
  CloseListener(smpp);
  CloseListener(smpp_ssl);
  if (udp >= 0) ::shutdown(udp, SHUT_RDWR);
  wake.message.Set();
  wake.receipt.Set();
  while (GetRunningThreadCount() > 0) usleep(100000);  // no time limit: every thread ends itself
  FinishSentQueueFileRecycling();
  CheckpointQueueJournal();
  ProcessPendingLockCleanup(true);
  if (udp >= 0) ::close(udp);
  ShutdownPHPWorkers();
  FlushUserQuotaFiles();
  FlushUserCreditFiles();
  FlushStatsCounters();
  SaveUniqueId();
  FreeStartupTables(tables);
  RaiseAlert(0, Printf("%s service stopped.", kProductBanner));
  DebugLog("main", "Shutdown:  Closing log files");
  CloseOutLog();
  CloseInLog();
  CloseWebLog();
  CloseUserSmsLog();
  CloseDebugLog();
  CloseAllAccountingKeepAlives();
  SqlMessageIdCloseAll();
  SMSCMessageIdCloseStore();
  CloseStatsCounters();
  DebugLogF("main", "Routing DB Count = %u", RoutingDbCount());
  RoutingDbFree();
  shared.Close();
  platform::StopSignalWatcher();
  fprintf(stderr, "Shutdown complete!");
  return 0;
}
