// The gateway's writer of the parsed header file and the received-MMS callback.
#include "gateway/inbound/received_mms.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "gateway/inbound/two_way_commands.h"
#include "http/http_client.h"
#include "http/request_parameters.h"
#include "mms/mms_headers.h"
#include "mms/parsed_mms_file.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/program_arguments.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace {

// Caps the assembled header block; the same number is handed to FindWspHeader as the limit of one
// field.
constexpr size_t kHeaderBlockMax = 2048;
constexpr int kProgramTimeoutMs = 300 * 1000;
constexpr int kUrlTimeoutSeconds = 120;
constexpr size_t kCallbackMax = 500;
constexpr size_t kFilledCallbackMax = 8192;
constexpr std::string_view kTag = "ParseInboundMMS";
constexpr std::string_view kCallbackTag = "ExecReceiveMMSCallback";

// Atomic because the test setter may store a new limit while a worker thread reads it in
// ExecReceiveMMSCallback.
std::atomic<int> g_program_timeout_ms{kProgramTimeoutMs};

// The field of code from the retrieved PDU, else from the notification, appended when it fits.
// True when either PDU has the field.
bool AddField(std::vector<uint8_t>& block, uint8_t code, std::span<const uint8_t> pdu,
              std::span<const uint8_t> notification) {
  std::vector<uint8_t> field;
  // The PDU wins: the notification is searched only when the PDU lacks the field, so one call
  // never adds both copies.
  if (!FindWspHeader(pdu, code, field, kHeaderBlockMax) &&
      !FindWspHeader(notification, code, field, kHeaderBlockMax))
    return false;
  // A field that does not fit is dropped whole, because a cut one would garble the fields behind
  // it. The result is still true, so callers add no default for a field that exists but was too
  // long.
  if (block.size() + field.size() <= kHeaderBlockMax)
    block.insert(block.end(), field.begin(), field.end());
  return true;
}

}  // namespace

std::vector<uint8_t> BuildInboundMmsHeaderBlock(std::string_view recipient,
                                                std::span<const uint8_t> notification,
                                                std::span<const uint8_t> pdu) {
  std::vector<uint8_t> block;
  // With no message type in either PDU the block gets 8C 84, m-retrieve-conf, so it still opens
  // with a message type.
  if (!AddField(block, 0x8C, pdu, notification)) block.insert(block.end(), {0x8C, 0x84});
  for (uint8_t code : {0x98, 0x8D, 0x89}) AddField(block, code, pdu, notification);
  bool has_to = false;
  // Walks the remaining codes in ascending order. 8C, 98, 8D and 89 are already in the block and
  // would appear twice; 84 has to wait until the end; 83, the content location, is left out
  // altogether.
  for (unsigned code = 0x81; code <= 0xBF; ++code) {
    if (code == 0x83 || code == 0x84 || code == 0x8C || code == 0x98 || code == 0x8D ||
        code == 0x89)
      continue;
    const bool found = AddField(block, static_cast<uint8_t>(code), pdu, notification);
    if (code == 0x97) has_to = found;
  }
  // Builds a To field from the recipient: 97, the text, then a terminating 00. The copy stops at
  // an embedded null, since that byte would end the field early and leave the rest to be read as
  // further headers.
  if (!has_to) {
    std::vector<uint8_t> to{0x97};
    for (char c : recipient) {
      if (c == 0) break;
      to.push_back(static_cast<uint8_t>(c));
    }
    to.push_back(0);
    // A recipient that does not start as text would not read back as one.
    if (!recipient.empty() && static_cast<uint8_t>(recipient[0]) >= 0x20 &&
        static_cast<uint8_t>(recipient[0]) <= 0x7F && block.size() + to.size() <= kHeaderBlockMax)
      block.insert(block.end(), to.begin(), to.end());
  }
  // Content-Type closes the headers in an MMS PDU, so it goes in after the To field that may have
  // been added above.
  AddField(block, 0x84, pdu, notification);
  return block;
}

bool ParseInboundMMS(std::string_view recipient, std::span<const uint8_t> notification,
                     std::span<const uint8_t> buffer, size_t offset, size_t length) {
  // Clamping the offset first keeps the subtraction below from wrapping. For a buffer of 1000
  // bytes, offset 200 and length 900 give a PDU of 800 bytes; an offset of 1200 gives an empty
  // one.
  if (offset > buffer.size()) offset = buffer.size();
  const std::span<const uint8_t> pdu =
      buffer.subspan(offset, std::min(length, buffer.size() - offset));
  const std::vector<uint8_t> block = BuildInboundMmsHeaderBlock(recipient, notification, pdu);

  // The file is only reserved here. Its path names the part folder and its id goes to the part
  // writer, so it has to exist before either is used; the text is written by the commit further
  // down.
  PendingQueueFile file = CreateUniqueFile(GetMMSInDirectory(), "hdr");
  if (!file.valid()) {
    DebugLog(kTag, "Unable to create the header file in " + GetMMSInDirectory());
    return false;
  }
  const std::string header_path = file.path();
  std::string lines = "X-ZorvatMMS-RCPT-TO: " + std::string(recipient) + "\r\n";
  // Recipients and senders come only from the PDU here: nothing is suppressed.
  mms::MmsHeaderOptions header_options;
  header_options.writer = mms::MmsWriter::kGateway;
  // Decodes the merged block rather than the raw PDU, so values taken from the notification and
  // the defaults show up in the header file too. The decoded lines are appended after the
  // recipient line.
  mms::DecodeMmsHeaders(block.data(), block.data() + block.size(), header_options, lines);

  const std::string folder = mms::PartFolderOf(header_path);
  // Without a folder, or when no body is found in the PDU, the header file is still committed with
  // the header lines alone, and the function still succeeds.
  if (!platform::MakeDirectory(folder)) {
    DebugLogF(kTag, "Unable to create %s: %s", folder.c_str(), std::strerror(errno));
  } else if (const uint8_t* body = mms::FindMmsBody(pdu.data(), pdu.data() + pdu.size())) {
    mms::MmsPartOptions part_options;
    part_options.writer = mms::MmsWriter::kGateway;
    mms::WriteMmsParts(body, pdu.data() + pdu.size(), folder, file.MessageId(), part_options,
                       lines);
  }
  if (!CommitQueueFile(file, lines)) {
    DebugLog(kTag, "Unable to write " + header_path);
    return false;
  }
  // Runs only after the commit, so the callback finds both the header file and its parts in place.
  // Its outcome does not change the result.
  ExecReceiveMMSCallback(header_path);
  return true;
}

void ExecReceiveMMSCallback(const std::string& header_path) {
  const std::string callback =
      SMSIniGetProfileString("PARLEN", "ReceiveMMSCallback", "", kCallbackMax);
  if (callback.empty()) return;
  // The callback receives the bare file name, not the path, so it must know the folder itself.
  const std::string file_name = platform::BaseNameOf(header_path);
  if (StartsWithNoCase(callback, "http://") || StartsWithNoCase(callback, "https://")) {
    std::string url = callback;
    ReplaceTokenUrlEncoded(url, "@@Filename@@", file_name, kFilledCallbackMax);
    DebugLog(kCallbackTag, url);
    HttpFetchResult answer;
    if (!RetrieveURL(url, "", answer, 0, true, nullptr, kUrlTimeoutSeconds))
      DebugLogF(kCallbackTag, "Unable to retrieve %s: %s", url.c_str(), answer.error_text.c_str());
    return;
  }
  // The command is split before the token is replaced, so a file name always stays inside one
  // argument, whatever characters it contains.
  std::vector<std::string> argv = SplitProgramArguments(callback);
  std::string logged;
  for (std::string& argument : argv) {
    ReplaceToken(argument, "@@Filename@@", file_name, kFilledCallbackMax);
    if (!logged.empty()) logged += ' ';
    logged += argument;
  }
  DebugLog(kCallbackTag, logged);
  // A value that yields no arguments leaves nothing to start, and argv[0] is used below.
  if (argv.empty()) return;
  platform::SpawnOptions options;
  // Gives the program a process group of its own, so that stopping it at the time limit can reach
  // the children it started and not the gateway's own group.
  options.new_process_group = true;
  pid_t pid = -1;
  int error = 0;
  if (!platform::SpawnProcess(argv, options, &pid, &error)) {
    DebugLogF(kCallbackTag, "Unable to start %s: %s", argv[0].c_str(), std::strerror(error));
    return;
  }
  int exit_code = 0;
  // The exit code is collected but not looked at: a program that ends by itself counts as done,
  // whatever it returns.
  if (platform::WaitForProcess(pid, g_program_timeout_ms.load(), &exit_code) !=
      platform::WaitResult::kExited) {
    DebugLogF(kCallbackTag, "%s still running at the time limit; stopped", argv[0].c_str());
    platform::KillProcessTree(pid);
  }
}

void SetReceiveMMSCallbackTimeoutForTests(int timeout_ms) {
  // Zero and negative values both restore the default.
  g_program_timeout_ms = timeout_ms > 0 ? timeout_ms : kProgramTimeoutMs;
}
