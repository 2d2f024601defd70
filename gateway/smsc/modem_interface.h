// The GSM and IP modem interface: its link settings with change detection, the connection cycle
// (open, initialise, serve, close) as an interface link, message submission and reception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/smsc/interface_thread.h"
#include "gateway/smsc/modem_io.h"

// Settings of one modem interface (its section, named by EncodeConnectionName).
struct ModemLinkSettings {
  std::string phone_number;  // PhoneNumber, cut at the first ","
  std::string smsc_address;  // SMSC, normalised
  std::string pin;
  std::string storage_name;  // ReceiveTo; "Direct" leaves it empty and sets direct
  std::string validity;
  bool disable_receipts = false;
  bool direct = false;
  bool text_mode = false;
  bool allow_phase2_plus = false;
  bool send_workaround = false;
  bool send_response_simple = true;
  uint32_t delay_after_error = 0;  // ms
  bool exclude_smsc = false;
  std::string route_name;
  uint32_t mms_switch_timeout = 15;  // s, [PARLEN] MMSModeSwitchTimeout
  std::string sms_access;
  bool receive_sms = false;
  bool receive_mms = false;
  bool extra_cr = false;
  uint32_t delay_after_send = 0;  // ms
  bool hard_reset_after_error = true;
  uint32_t receive_poll_ms = 2000;
  bool storage_sm = true;
  bool storage_me = true;
  bool storage_sr = false;
  bool storage_mt = false;
  bool reboot_on_error = false;
  bool reset_usb_devices = false;
};

void LoadModemLinkSettings(int position, std::string_view interface_name, ModemLinkSettings& out);
// True when the thread must reconnect (a connection setting or the Modem<N> entry changed);
// stores the settings that need none.
bool CheckReloadModemSet(int position, std::string_view interface_name, ModemLinkSettings& io);

// The modem link of an interface thread of kind kModem. Used on that thread only.
std::unique_ptr<InterfaceLink> MakeModemLink(InterfaceThreadState& state);

// What submission needs of the connection.
struct ModemSendContext {
  ModemChannel* channel = nullptr;
  const ModemLinkSettings* settings = nullptr;
  std::string smsc_address;  // working copy
  bool text_mode = false;
  bool wavecom = false;
  bool extra_cr = false;
  uint32_t delay_after_send = 0;
  uint32_t sent_for_user = 0;
};
// Sends the claimed message through the modem (AT+CMGS); the outcome for the scan.
SendResult SendModemMessage(ModemSendContext& context, InterfaceThreadState& state,
                            ClaimedMessage& message);

// One poll of the modem's message storage: list, decode, delete. False when the poll failed.
bool ModemReceiveMessages(ModemChannel& channel, uint32_t poll_count, bool text_mode,
                          const ModemLinkSettings& settings);
