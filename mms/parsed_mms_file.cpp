// The parser core of binary MMS bodies and the relay's header-file writer.
#include "mms/parsed_mms_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "mms/mms_file_names.h"
#include "mms/mms_tokens.h"
#include "mms/wsp_relay_tables.h"
#include "platform/file_io.h"
#include "runtime/debug_log.h"
#include "runtime/security.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_search.h"
#include "wap/wsp_codec.h"

namespace mms {

namespace {

// Turns a binary MMS into a text header file and a folder with one file per body part.
// ParseMMSMessageToFile collects the envelope lines, has DecodeMmsHeaders append those of the PDU,
// and passes the position it returns to WriteMmsParts. For each part that function reads a
// PartHeaders, picks a file name from it, stores the data and appends index lines to the same
// string. SMIL references are rewritten after the walk, and the header file is written last. The
// MmsWriter value selects the content type lookup, the order of name sources and whether SMIL is
// touched.
constexpr size_t kContentTypeMax = 511;
constexpr size_t kExtraHeaderMax = 1023;
constexpr size_t kExtraListMax = 2048;
constexpr size_t kCidMapMax = 10000;

// In WSP, lower first bytes announce a length and higher ones are short integers or well-known
// codes, so this tells whether an item can be copied as text.
bool IsTextStart(uint8_t b) { return b >= 0x20 && b <= 0x7F; }

// The text item [p, item_end) without its NUL.
std::string ItemText(const uint8_t* p, const uint8_t* item_end, size_t max = SIZE_MAX) {
  // Stopping at item_end as well keeps an item without a NUL from being read past its end.
  const uint8_t* stop = p;
  while (stop < item_end && *stop != 0) ++stop;
  std::string text(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
  if (text.size() > max) text.resize(max);
  return text;
}

std::string_view Tag(MmsWriter writer) {
  return writer == MmsWriter::kRelay ? "ParseMMSMessageToFile" : "ParseInboundMMS";
}

struct PartHeaders {
  std::string content_type;
  std::string name;         // Name parameter of the content type
  std::string location;     // Content-Location
  // Tells a Content-Location that is present but empty from an absent one; ChooseFileName treats
  // the two differently.
  bool has_location = false;
  std::string content_id;   // leading quote dropped, StripQuotes applied
  std::string cid_name;     // gateway: a valid Content-ID that arrived before any name
  std::string charset;
  std::string extra;        // "name: value\n" of X- headers
};

// The headers [p, end) of one part, as both writers read them.
PartHeaders ReadPartHeaders(const uint8_t* p, const uint8_t* end, unsigned number,
                            MmsWriter writer) {
  PartHeaders out;
  const std::string_view tag = Tag(writer);
  // The part's headers open with the content type value, without a field name. type_end bounds its
  // parameters and is where the named headers start.
  const uint8_t* type_end = SkipWspHeaderValue(p, end);
  if (p < end && *p >= 0x80) {
    // Two lookups share this name, one in mms and one global. Inside this namespace the gateway's
    // needs the leading "::", or the relay's would be called.
    out.content_type = writer == MmsWriter::kRelay ? mms::GetWspContentTypeName(*p)
                                                   : ::GetWspContentTypeName(*p);
  } else if (p < end) {
    const uint8_t* q = p;
    // The value starts with its length: 0x1F says a uintvar follows, a smaller byte is the length
    // itself. The number is not used, because type_end already marks the end.
    if (*q == 0x1F) {
      ++q;
      DecodeUintvar(q, type_end);
    } else if (*q <= 0x1E) {
      ++q;
    }
    if (q < type_end && *q >= 0x80) {
      out.content_type = writer == MmsWriter::kRelay ? mms::GetWspContentTypeName(*q)
                                                     : ::GetWspContentTypeName(*q);
      ++q;
    } else if (q < type_end && IsTextStart(*q)) {
      const uint8_t* text_end = SkipWspHeaderValue(q, type_end);
      out.content_type = ItemText(q, text_end, kContentTypeMax);
      q = text_end;
    }
    // Parameters are walked item by item. A recognised name or charset takes its value along by
    // moving next past it; otherwise only the current item is stepped over.
    while (q < type_end) {
      const uint8_t c = *q;
      const uint8_t* next = SkipWspHeaderValue(q, type_end);
      if ((c == 0x85 || c == 0x81) && next < type_end) {
        if (c == 0x85 && IsTextStart(*next)) {
          const uint8_t* value_end = SkipWspHeaderValue(next, type_end);
          out.name = ItemText(next, value_end);
          DebugLogF(tag, "body part #%u name = %s", number, out.name.c_str());
          next = value_end;
        } else if (c == 0x81) {
          const uint8_t* value = next;
          // Decoding works on the copy in value, so after a failure next still points just behind
          // the parameter code.
          if (std::optional<uint32_t> mib = DecodeIntegerValue(value, type_end)) {
            const std::string_view name = GetCharsetNameForMibEnum(*mib);
            // An unknown charset is kept as empty, which later leaves ";charset=" out of the index
            // line.
            out.charset = name == "unknown" ? std::string() : std::string(name);
            DebugLogF(tag, "body part #%u charset = %s", number, std::string(name).c_str());
            next = value;
          }
        }
      }
      q = next;
    }
  }
  DebugLogF(tag, "body part #%u Content-Type = %s", number, out.content_type.c_str());
  const uint8_t* q = type_end;
  while (q < end) {
    const uint8_t* name_end = SkipWspHeaderValue(q, end);
    // A field name without a value runs to the end of the block, which finishes the loop.
    const uint8_t* value_end = name_end < end ? SkipWspHeaderValue(name_end, end) : end;
    const bool text_value = name_end < end && IsTextStart(*name_end);
    if (*q == 0x8E && text_value) {
      out.location = ItemText(name_end, value_end);
      out.has_location = true;
      DebugLogF(tag, "body part #%u Content-location = %s", number, out.location.c_str());
    } else if (*q == 0xC0 && text_value) {
      std::string id = ItemText(name_end, value_end);
      // A WSP quoted string opens with a quote but has no closing one, so the single quote is
      // removed by hand before StripQuotes looks for the rest.
      if (!id.empty() && id[0] == '"') id.erase(0, 1);
      StripQuotes(id);
      out.content_id = id;
      // The order of the headers matters here: the ID counts only if no name and no location came
      // before it, and the first valid one is kept.
      if (writer == MmsWriter::kGateway && out.name.empty() && !out.has_location &&
          out.cid_name.empty() && IsValidFileName(id))
        out.cid_name = id;
      DebugLogF(tag, "body part #%u Content-ID = %s", number, out.content_id.c_str());
    } else if (IsTextStart(*q) && (q[0] == 'X' || q[0] == 'x') && q + 1 < name_end &&
               q[1] == '-') {
      // A value that is not text leaves just the name and ": " in the line.
      std::string header = ItemText(q, name_end) + ": ";
      if (text_value) header += ItemText(name_end, value_end);
      if (header.size() > kExtraHeaderMax) header.resize(kExtraHeaderMax);
      // Line breaks inside a value would forge index lines.
      for (char& c : header) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      // A header that no longer fits is dropped whole, not cut; a shorter one after it may still
      // fit. The 1 is for the line break.
      if (out.extra.size() + header.size() + 1 <= kExtraListMax) out.extra += header + "\n";
    }
    q = value_end;
  }
  return out;
}

// The name cut to what follows its last "\", "/" and ":", made a valid file name.
std::string NameFromText(std::string text) {
  StripQuotes(text);
  // Each separator cuts what the one before it left: "x/y:b.png" becomes "y:b.png" at the slash
  // and "b.png" at the colon. A path such as "../../a.txt" shrinks to "a.txt". The result can be
  // empty, which callers check.
  for (char separator : {'\\', '/', ':'}) {
    const size_t at = text.rfind(separator);
    if (at != std::string::npos) text.erase(0, at + 1);
  }
  SanitizeFileName(text);
  return SafePartFileName(text);
}

std::string ChooseFileName(const PartHeaders& part, unsigned number,
                           const MmsPartOptions& options) {
  std::string name;
  if (options.writer == MmsWriter::kRelay) {
    name = NameFromText(part.has_location ? part.location : part.name);
    // A Content-Location that yields no usable name falls back to the Name parameter; without a
    // location that parameter has already been tried.
    if (name.empty() && part.has_location) name = NameFromText(part.name);
  } else {
    // The gateway's name: Name parameter, then a Content-Location over it, or a valid
    // Content-ID taken as it is when neither came before it.
    name = NameFromText(part.has_location  ? part.location
                        : !part.name.empty() ? part.name
                                             : part.cid_name);
  }
  if (!name.empty()) return name;
  // Reached when neither location nor name helped. The extension depends on the part's own content
  // type text, so it goes through the file name filter too.
  const std::string extension =
      SafePartFileName(GetExtensionForContentType(part.content_type, options.type_ini_path));
  name = NameFromText(part.content_id);
  if (!name.empty()) {
    // An ID that already has a dot keeps its own ending. The joined name is filtered once more
    // because the extension changed it.
    if (name.find('.') == std::string::npos) name += extension;
    return SafePartFileName(name);
  }
  // The part's number keeps unnamed parts of one message apart.
  return SafePartFileName("unk" + std::to_string(number) + extension);
}

// Creates path anew (never over an existing file, moving to a free name when taken) and
// writes data. The name actually used, or empty when the file could not be made.
std::string StorePartFile(const std::string& folder, std::string name, const uint8_t* data,
                          size_t length, bool sync, std::string_view tag) {
  std::string path = platform::JoinPath(folder, name);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // MakeUniqueFileName changes path itself; when it finds no free name the loop ends with the
    // debug line below.
    if (::access(path.c_str(), F_OK) == 0 && !MakeUniqueFileName(path)) break;
    // O_EXCL makes the creation fail if another process took the name after the look above; that
    // case goes round again, three attempts in all.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          GetOpenSecurityAttributes()->file_mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken since the look
      DebugLogF(tag, "Unable to create %s: %s", path.c_str(), std::strerror(errno));
      return {};
    }
    const platform::IoResult written = platform::WriteWithRetry(fd, data, length);
    bool ok = written.ok;
    if (ok && sync && ::fsync(fd) != 0) ok = false;
    // A write error may surface only at close, so its result counts as well. On any failure the
    // file is removed, and no index line will name it.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      DebugLogF(tag, "Unable to write %s: %s", path.c_str(), std::strerror(errno));
      ::unlink(path.c_str());
      return {};
    }
    // Taken from path, not from name, since the file may have moved to a free name; index lines
    // and cid references must use this one.
    return platform::BaseNameOf(path);
  }
  DebugLogF(tag, "No free name for %s in %s", name.c_str(), folder.c_str());
  return {};
}

// Rewrites the "cid:" references of the SMIL parts to the part file names (the text grows as
// far as the names need).
void RewriteSmilParts(const std::string& folder, const std::vector<MmsStoredPart>& parts,
                      const std::map<std::string, std::string>& cid_map) {
  for (const MmsStoredPart& part : parts) {
    if (!StartsWithNoCase(part.content_type, "application/smil")) continue;
    const std::string path = platform::JoinPath(folder, part.file_name);
    std::string text;
    if (!platform::ReadWholeFile(path, text, 64u << 20)) continue;
    bool replaced = false;
    for (const auto& [cid, file_name] : cid_map) {
      if (file_name.empty() || FindNoCasePlain(text, cid) == std::string::npos) continue;
      const std::string before = text;
      ReplaceToken(text, cid, file_name, SIZE_MAX);
      // The search above ignores case entirely, while ReplaceToken knows three spellings, so a hit
      // does not prove a change. Comparing the texts avoids rewriting a file for nothing.
      if (text != before) {
        replaced = true;
        DebugLogF("ParseMMSMessageToFile", "Replaced cid reference in SMIL file:  %s=%s",
                  cid.c_str(), file_name.c_str());
      }
    }
    if (replaced && !platform::WriteWholeFile(path, text))
      DebugLogF("ParseMMSMessageToFile", "Unable to rewrite %s", path.c_str());
  }
}

// Entries with one of these prefixes are complete lines already; ParseMMSMessageToFile puts "To: "
// before the others.
bool IsEnvelopeRecipient(std::string_view entry) {
  for (std::string_view prefix : {"TO:", "CC:", "BCC:", "D-TO:", "D-CC:"}) {
    if (StartsWithNoCase(entry, prefix)) return true;
  }
  return false;
}

}  // namespace

std::string PartFolderOf(const std::string& header_path) {
  const size_t slash = header_path.rfind('/');
  const size_t dot = header_path.rfind('.');
  // A dot before the last slash belongs to a directory: "/in/7.mms" gives "/in/7", but "/a.b/7" is
  // returned unchanged.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return header_path;
  return header_path.substr(0, dot);
}

std::string MmsPartPath(std::string_view location, const std::string& mms_in_dir) {
  const size_t slash = location.find('\\');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= location.size()) return {};
  const std::string_view folder = location.substr(0, slash);
  const std::string_view file = location.substr(slash + 1);
  for (std::string_view piece : {folder, file}) {
    if (piece == "." || piece == ".." || piece.find_first_of("/\\") != std::string_view::npos ||
        std::any_of(piece.begin(), piece.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return {};
  }
  return mms_in_dir + std::string(folder) + "/" + std::string(file);
}

std::vector<MmsStoredPart> WriteMmsParts(const uint8_t* body, const uint8_t* end,
                                         const std::string& folder, std::string_view folder_name,
                                         const MmsPartOptions& options, std::string& lines) {
  std::vector<MmsStoredPart> stored;
  const std::string_view tag = Tag(options.writer);
  const bool relay = options.writer == MmsWriter::kRelay;
  std::map<std::string, std::string> cid_map;
  if (body >= end) return stored;
  // The part count (a uintvar: 128 parts or more take two bytes); parts are read until the
  // body ends.
  const uint8_t* p = body;
  if (!DecodeUintvar(p, end)) return stored;
  // number also advances for a part that could not be stored, so it gives the position in the
  // body.
  for (unsigned number = 1; p < end; ++number) {
    std::optional<uint32_t> headers_length = DecodeUintvar(p, end);
    if (!headers_length) break;
    std::optional<uint32_t> data_length = DecodeUintvar(p, end);
    if (!data_length) break;
    // Lengths are compared with the bytes left rather than added to the pointer first, which could
    // carry it past end. With 10 bytes left, 4 of headers and 7 of data, the second check stops
    // the walk, as only 6 remain.
    if (*headers_length > static_cast<size_t>(end - p)) break;
    const uint8_t* headers_end = p + *headers_length;
    if (*data_length > static_cast<size_t>(end - headers_end)) break;
    const uint8_t* data_end = headers_end + *data_length;
    const PartHeaders part = ReadPartHeaders(p, headers_end, number, options.writer);
    // Moved on before the part is stored, so that the continue below goes to the next part.
    p = data_end;

    const std::string chosen = ChooseFileName(part, number, options);
    const std::string file_name =
        StorePartFile(folder, chosen, headers_end, *data_length, options.sync, tag);
    if (file_name.empty()) continue;
    MmsStoredPart entry{file_name, part.content_type, part.charset, part.content_id};

    // The finished line reads like "7\a.jpg;text/plain;charset=utf-8" after the field name, with a
    // backslash whatever the platform's separator.
    lines += "X-ZorvatMMS-Content-Location: ";
    lines += folder_name;
    lines += "\\" + file_name;
    // The relay writes the semicolon even for an empty content type; the gateway then leaves out
    // type and charset together.
    if (relay) {
      lines += ";" + part.content_type;
      if (!part.charset.empty()) lines += ";charset=" + part.charset;
    } else if (!part.content_type.empty()) {
      lines += ";" + part.content_type;
      if (!part.charset.empty()) lines += ";charset=" + part.charset;
    }
    lines += "\r\n";
    // An ID that equals the file name apart from case adds nothing and gets no line.
    if (!part.content_id.empty() && !EqualsNoCase(part.content_id, file_name)) {
      lines += "X-ZorvatMMS-Content-ID: " + part.content_id + "\r\n";
      if (relay && cid_map.size() < kCidMapMax) {
        DebugLogF(tag, "cid:%s=%s", part.content_id.c_str(), file_name.c_str());
        // emplace keeps the first entry, so with a repeated Content-ID references lead to the
        // earliest part stored under it.
        cid_map.emplace("cid:" + part.content_id, file_name);
      }
    }
    size_t at = 0;
    while (at < part.extra.size()) {
      size_t eol = part.extra.find('\n', at);
      if (eol == std::string::npos) eol = part.extra.size();
      const size_t start = SkipWhitespace(std::string_view(part.extra).substr(0, eol), at);
      if (start < eol)
        lines += "X-ZorvatMMS-Content-Header: " + part.extra.substr(start, eol - start) + "\r\n";
      at = eol + 1;
    }
    stored.push_back(std::move(entry));
  }
  // Has to wait for the whole walk, because a SMIL part may refer to parts that come after it.
  if (relay && !cid_map.empty()) RewriteSmilParts(folder, stored, cid_map);
  // Syncing a file does not cover its directory entry; this makes the new names last as well.
  if (options.sync && !stored.empty()) platform::SyncDirectory(folder);
  return stored;
}

bool ParseMMSMessageToFile(const uint8_t* pdu, size_t length, const char* vasp_account,
                           const char* sender, const std::vector<std::string>* recipients,
                           const std::string& header_path, const MmsPartOptions& options) {
  MmsPartOptions part_options = options;
  // The caller's writer value is overridden, so the options of either writer can be passed.
  part_options.writer = MmsWriter::kRelay;
  std::string lines;
  if (vasp_account) lines += "X-ZorvatMMS-Received-From-VASP: " + std::string(vasp_account) + "\r\n";
  if (sender) {
    std::string from = sender;
    // A plain number is marked as a phone address: "12345" becomes "12345/TYPE=PLMN". Mail
    // addresses and senders that already carry a type stay as they are.
    if (from.find('@') == std::string::npos && FindNoCasePlain(from, "/TYPE=") == std::string::npos)
      from += "/TYPE=PLMN";
    lines += "From: " + from + "\r\n";
  }
  if (recipients) {
    for (const std::string& entry : *recipients) {
      lines += IsEnvelopeRecipient(entry) ? entry : "To: " + entry;
      lines += "\r\n";
    }
  }
  const uint8_t* end = pdu + length;
  MmsHeaderOptions header_options;
  // Tests the pointer, not the size: an empty list adds no lines here and still suppresses the
  // PDU's own To, Cc and Bcc.
  header_options.recipients_given = recipients != nullptr;
  header_options.sender_given = sender != nullptr;
  const uint8_t* body = DecodeMmsHeaders(pdu, end, header_options, lines);
  if (body < end) {
    const std::string folder = PartFolderOf(header_path);
    // When the folder cannot be made only the parts are lost; the header file is still written,
    // without index lines.
    if (!platform::MakeDirectory(folder)) {
      DebugLogF("ParseMMSMessageToFile", "Unable to create %s: %s", folder.c_str(),
                std::strerror(errno));
    } else {
      // Only the folder's last path component goes into the index lines, so they do not depend on
      // where the folder lies.
      WriteMmsParts(body, end, folder, platform::BaseNameOf(folder), part_options, lines);
    }
  }
  platform::WholeFileOptions write_options;
  write_options.sync = options.sync;
  int error = 0;
  if (!platform::WriteWholeFile(header_path, lines, write_options, &error)) {
    DebugLogF("ParseMMSMessageToFile", "Unable to write %s: %s", header_path.c_str(),
              std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace mms
