// Tables main builds before the first worker thread starts and frees after the last one ends;
// read without locks in between.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct StartupTables {
  // "[!][=]<pattern>,<interface>" per Route<n> of every listed interface section.
  std::vector<std::string> route_table;
  // "<sender>,<interface>" per element of PhoneNumber (else SenderAddress).
  std::vector<std::string> preferred_sender_table;
  // [IPRestrictions] Allowed<n> and Blocked<n>.
  std::vector<std::string> allowed_addresses;
  std::vector<std::string> blocked_addresses;
  // [PARLEN] ExtraHttpArgList split at "," and ";" (empty names dropped).
  std::vector<std::string> extra_http_args;
};

// The process's tables.
StartupTables& GetStartupTables();

// True when section names, without case, the section of one of [PARLEN] Modem1.. (up to the
// first empty).
bool IsInterfaceSection(std::string_view section);

// Builders run by main in start-up order.
void BuildClientAddressLists(StartupTables& tables);
void BuildRouteTable(StartupTables& tables);
void BuildPreferredSenderTable(StartupTables& tables);
void ReadExtraHttpArgList(StartupTables& tables);
void FreeStartupTables(StartupTables& tables);

// Creates RECV.FLG in each account's directory when its SMPP or SMTP login is enabled, deletes
// it when neither is.
void RefreshReceiveFlags();

// True when the web client at address may be served: 127.0.0.1 always; else not when a Blocked
// pattern matches; else when the Allowed list is empty or one of its patterns matches.
bool IsClientAddressAllowed(std::string_view address);
