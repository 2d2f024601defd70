/*
 * Rewrites the header fields of stored MMS files, finds content types for file names and packs
 * media files into DRM messages, each time on whole files held in memory. The header fix walks the
 * PDU up to its content type field, gathers the new fields, splices them in before that field and
 * writes the file once, if anything differs. Packing takes one unique id for boundary, rights and
 * Content-ID, and asks the type lookup whether the file may be packed. That lookup goes from the
 * built-in table over an INI section to /etc/mime.types, whose cached map is shared by all callers
 * under a lock.
 */
#include "mms/mms_file_rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "wap/oma_drm_compilers.h"
#include "wap/wsp_codec.h"

namespace mms {
namespace {

// Field names as they stand in the PDU, with the top bit set: field 0x0C is stored as 0x8C.
constexpr uint8_t kMessageTypeField = 0x8C;
constexpr uint8_t kDateField = 0x85;
constexpr uint8_t kToField = 0x97;
constexpr uint8_t kCcField = 0x82;
constexpr uint8_t kBccField = 0x81;
constexpr uint8_t kContentTypeField = 0x84;
constexpr const char* kFixTag = "FixMMSHeader";

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
// Searched before the INI file and /etc/mime.types, so neither can change the type of these
// extensions.
constexpr ExtensionType kBuiltInTypes[] = {{".mms", "application/vnd.wap.mms-message"},
                                           {".jpg", "image/jpeg"},
                                           {".jpeg", "image/jpeg"},
                                           {".gif", "image/gif"},
                                           {".wbmp", "image/vnd.wap.wbmp"},
                                           {".txt", "text/plain"},
                                           {".smil", "application/smil"},
                                           {".wml", "text/vnd.wap.wml"}};

// Extension (lower case, no dot) to type from /etc/mime.types, reloaded when the file changes.
class ExtensionTypes {
 public:
  // The lock spans the time check, the reload and the search, and the result is a copy, so a later
  // reload cannot disturb it. A missing file has the time -1; loaded_ makes the first call load
  // even then, and later calls leave it alone until the file appears.
  std::string Lookup(const std::string& extension) {
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st {};
    const int64_t mtime =
        ::stat(kPath, &st) == 0 ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : -1;
    if (!loaded_ || mtime != mtime_) Load(mtime);
    const auto it = map_.find(extension);
    return it == map_.end() ? std::string() : it->second;
  }

 private:
  static constexpr const char* kPath = "/etc/mime.types";
  // Runs with mutex_ held. The time is stored and the map emptied before the read, so a file that
  // cannot be read leaves no old entries and is not tried again until its time changes.
  void Load(int64_t mtime) {
    loaded_ = true;
    mtime_ = mtime;
    map_.clear();
    std::string text;
    if (!platform::ReadWholeFile(kPath, text, 4 << 20)) return;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      // A last line without a line end is still read; pos then passes the size and ends the loop.
      if (eol == std::string::npos) eol = text.size();
      std::string_view line(text.data() + pos, eol - pos);
      pos = eol + 1;
      if (line.empty() || line[0] == '#') continue;
      size_t at = line.find_first_of(" \t");
      if (at == std::string_view::npos) continue;
      const std::string type(line.substr(0, at));
      // One line can list several extensions: "image/jpeg jpeg JPG" adds "jpeg" and "jpg", both
      // for image/jpeg. "\r" counts as a separator, so a CR LF line end does not stick to the last
      // one.
      while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        size_t stop = line.find_first_of(" \t\r", start);
        if (stop == std::string_view::npos) stop = line.size();
        std::string extension;
        for (char c : line.substr(start, stop - start)) extension += CharToLower(c);
        map_.emplace(std::move(extension), type);  // the first type listed for it stays
        at = stop;
      }
    }
  }
  std::mutex mutex_;
  bool loaded_ = false;
  int64_t mtime_ = -1;
  std::unordered_map<std::string, std::string> map_;
};

ExtensionTypes& MimeTypes() {
  static ExtensionTypes types;
  return types;
}

// The rights object as WBXML, empty when it does not compile.
std::vector<uint8_t> CompileRights(std::string_view xml) {
  std::vector<uint8_t> out;
  // A result of 0 is taken as failure; clearing drops what may already have been written to out.
  if (OMADRMCompile(xml, out, false, true, nullptr, nullptr) == 0) out.clear();
  return out;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// "+123" gives "+123/TYPE=PLMN"; as a WAP push with template "news" it gives
// "+123/TYPE=WAPP:news". wap_push wins when both flags are set, and a template without a push is
// ignored.
std::string RelayRecipientText(std::string_view address, bool wap_push, bool sms_push,
                               std::string_view template_name) {
  std::string text(address);
  text += "/TYPE=";
  text += wap_push ? "WAPP" : sms_push ? "SMSP" : "PLMN";
  if ((wap_push || sms_push) && !template_name.empty()) {
    text += ":";
    text += template_name;
  }
  return text;
}

// A null recipients leaves the address fields alone. Otherwise every To, Cc and Bcc field before
// the content type goes, even when the list is empty, and one To field per entry replaces them.
void FixMMSHeader(const std::string& path, uint8_t message_type,
                  const std::vector<std::string>* recipients, bool wap_push, bool sms_push,
                  std::string_view template_name) {
  std::string file;
  if (!platform::ReadWholeFile(path, file, 64u << 20)) return;
  std::vector<uint8_t> pdu(file.begin(), file.end());
  bool changed = false;
  bool has_date = false;
  size_t content_type_at = std::string::npos;
  size_t pos = 0;
  while (pos < pdu.size()) {
    // Taken anew each round, because an erase shortens pdu and moves its end.
    const uint8_t* begin = pdu.data();
    const uint8_t* end = begin + pdu.size();
    const uint8_t code = pdu[pos];
    // The content type is the last header of the PDU; what follows are body parts, which must not
    // be read as fields.
    if (code == kContentTypeField) {
      content_type_at = pos;
      break;
    }
    // The skip is used twice: first over the field name, to reach the value, then over the value,
    // to reach the next field. For 8C 80 at 0, value is at 1 and next at 2.
    const uint8_t* value = SkipWspHeaderValue(begin + pos, end);
    if (value >= end) break;
    const uint8_t* next = SkipWspHeaderValue(value, end);
    if (code == kMessageTypeField && *value != message_type) {
      pdu[value - begin] = message_type;
      DebugLog(kFixTag, "Changed MMS Message type");
    } else if (code == kDateField) {
      has_date = true;
    } else if (recipients && (code == kToField || code == kCcField || code == kBccField)) {
      // The name goes with its value and pos stays: after erasing bytes 20 to 29, the field that
      // stood at 30 stands at 20. Moving pos on would skip it.
      pdu.erase(pdu.begin() + pos, pdu.begin() + (next - begin));
      changed = true;
      continue;
    }
    if (next >= end) break;
    pos = next - begin;
  }
  // Without a content type field the walk did not reach the end of the headers, so the edits in
  // memory are dropped and the file stays as it was.
  if (content_type_at == std::string::npos) return;
  // The type byte alone counts as a change only now that the file is known to be sound.
  if (!changed && std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()) != file)
    changed = true;
  // To fields first, then the date, gathered for a single splice. content_type_at remains right
  // because all erasing took place before it was set.
  std::vector<uint8_t> insert;
  if (recipients) {
    for (const std::string& recipient : *recipients) {
      // Each recipient is the field code, the text and a closing NUL: "+123" sent as PLMN takes 1
      // + 14 + 1 = 16 bytes.
      insert.push_back(kToField);
      const std::string text = RelayRecipientText(recipient, wap_push, sms_push, template_name);
      insert.insert(insert.end(), text.begin(), text.end());
      insert.push_back(0);
    }
  }
  const bool add_date = !has_date;
  if (add_date) {
    const time_t now = ::time(nullptr);
    // time() gives -1 when the clock cannot be read; no date is added then.
    if (now > 0) {
      DebugHexDump("FixMMSHeaderBefore", pdu.data(), pdu.size());
      insert.push_back(kDateField);
      EncodeLongInteger(static_cast<uint32_t>(now), insert);
    }
  }
  if (!insert.empty()) {
    // The new fields go ahead of the content type, since anything after it would be taken for the
    // body.
    pdu.insert(pdu.begin() + content_type_at, insert.begin(), insert.end());
    changed = true;
    if (add_date) {
      DebugHexDump("FixMMSHeaderAfter", pdu.data(), pdu.size());
      DebugLog(kFixTag, "Inserted Date header into MMS file");
    }
  }
  // A file that already fits is not written, so its write time stays.
  if (!changed) return;
  int error = 0;
  if (!platform::WriteWholeFile(
          path, std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()), {},
          &error)) {
    DebugLogF(kFixTag, "Unable to rewrite %s (error %d)", path.c_str(), error);
  }
}

// The first source that knows the extension decides. Without a dot the answer is the general
// binary type; an extension unknown everywhere becomes its own subtype, so "a.xyz" gives
// "application/xyz".
std::string GetContentTypeForFile(std::string_view file_name, const std::string& type_ini_path) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = file_name.substr(dot);
  for (const ExtensionType& entry : kBuiltInTypes) {
    if (EqualsNoCase(entry.extension, extension)) return std::string(entry.type);
  }
  if (!type_ini_path.empty()) {
    // The INI key carries the dot, as in ".jpg"; the mime.types map below is keyed in lower case
    // without it.
    std::string value = quendal::IniGetString(type_ini_path, "Extensions", extension, "", 150);
    if (!value.empty()) return value;
  }
  std::string lower;
  for (char c : extension.substr(1)) lower += CharToLower(c);
  std::string listed = MimeTypes().Lookup(lower);
  if (!listed.empty()) return listed;
  return "application/" + std::string(extension.substr(1));
}

std::string GetContentTypeForFile(std::string_view file_name) {
  return GetContentTypeForFile(file_name, GetRealProgramDirectory() + "TOLVEXTYPE.INI");
}

std::string DrmRightsXml(std::string_view file_name, uint32_t id,
                         const DrmPackagingOptions& options) {
  char uid[40];
  // Name and id form the content's address: "pic.jpg" with id 0x1A2B gives "cid:pic.jpg@00001A2B".
  // CreateDrmMessage writes the same name and id as Content-ID, and that match ties the rights to
  // the content, so both formats must change together.
  std::snprintf(uid, sizeof uid, "@%08X", id);
  // Built once and repeated inside each granted permission, so all of them carry the same limits.
  std::string constraint = "<o-ex:constraint>";
  // A count of 0 means no limit on uses: the element is left out.
  if (options.count != 0)
    constraint += "<o-dd:count>" + std::to_string(options.count) + "</o-dd:count>";
  // Start and end share one datetime element, which is written when at least one of them is set.
  const bool dates = !options.start.empty() || !options.end.empty();
  if (dates) constraint += "<o-dd:datetime>";
  if (!options.start.empty()) constraint += "<o-dd:start>" + options.start + "</o-dd:start>";
  if (!options.end.empty()) constraint += "<o-dd:end>" + options.end + "</o-dd:end>";
  if (dates) constraint += "</o-dd:datetime>";
  if (!options.interval.empty())
    constraint += "<o-dd:interval>" + options.interval + "</o-dd:interval>";
  constraint += "</o-ex:constraint>";
  std::string xml =
      "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
      "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\">"
      "<o-ex:context><o-dd:version>1.0</o-dd:version></o-ex:context>"
      "<o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>cid:";
  xml += std::string(file_name) + uid;
  xml += "</o-dd:uid></o-ex:context></o-ex:asset><o-ex:permission>";
  const std::pair<bool, const char*> permissions[] = {{options.play, "play"},
                                                      {options.display, "display"},
                                                      {options.execute, "execute"},
                                                      {options.print, "print"}};
  for (const auto& [granted, name] : permissions) {
    if (!granted) continue;
    xml += std::string("<o-dd:") + name + ">" + constraint + "</o-dd:" + name + ">";
  }
  xml += "</o-ex:permission></o-ex:agreement></o-ex:rights>";
  return xml;
}

bool CreateDrmMessage(const std::string& path, const DrmPackagingOptions& options) {
  // Taken before the checks, so a call that is refused uses up an id too.
  const uint32_t id = GetNextUniqueId();
  const std::string type = GetContentTypeForFile(path);
  // Text and SMIL files are refused before they are read; the caller gets false and no .dm file is
  // written.
  if (StartsWithNoCase(type, "text/") || EqualsNoCase(type, "application/smil")) return false;
  std::string content;
  if (!platform::ReadWholeFile(path, content)) {
    DebugLogF("CreateDrmMessage", "Unable to read %s", path.c_str());
    return false;
  }
  const std::string name = BaseName(path);
  char boundary[40];
  // Holds a complete delimiter line, with the leading "--" and the CR LF: 15 + 8 + 2 = 25
  // characters.
  std::snprintf(boundary, sizeof boundary, "--drm-boundary-%08X\r\n", id);
  std::string message = boundary;
  // Combined delivery puts a rights part before the content part. Without it the message has the
  // content part alone, with no Content-ID, as no rights refer to it.
  if (options.combined_delivery) {
    const std::string xml = DrmRightsXml(name, id, options);
    message += options.rights_as_xml ? "Content-Type: application/vnd.oma.drm.rights+xml\r\n"
                                     : "Content-Type: application/vnd.oma.drm.rights+wbxml\r\n";
    message += "Content-Transfer-Encoding: binary\r\n\r\n";
    if (options.rights_as_xml) {
      message += xml;
    } else {
      const std::vector<uint8_t> wbxml = CompileRights(xml);
      message.append(wbxml.begin(), wbxml.end());
    }
    message += "\r\n";
    message += boundary;
  }
  message += "Content-Type: " + type + "\r\n";
  message += "Content-Transfer-Encoding: binary\r\n";
  if (options.combined_delivery) {
    char cid[32];
    std::snprintf(cid, sizeof cid, "@%08X>\r\n", id);
    message += "Content-ID: <" + name + cid;
  }
  message += "\r\n";
  message += content;
  // In MIME the line end before a boundary belongs to the boundary, so this adds nothing to the
  // content.
  message += "\r\n";
  // The closing line is the delimiter without its CR LF, here the first 23 of 25 characters,
  // followed by "--".
  message.append(boundary, std::strlen(boundary) - 2);
  message += "--\r\n";
  int error = 0;
  // The message goes to a new name beside the source, which is left unchanged.
  if (!platform::WriteWholeFile(path + ".dm", message, {}, &error)) {
    DebugLogF("CreateDrmMessage", "Unable to write %s.dm (error %d)", path.c_str(), error);
    return false;
  }
  return true;
}

// Looks at the current position, not at the start of the file. A descriptor that cannot seek, such
// as a pipe, is left untouched.
void SkipUtf8Bom(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return;
  uint8_t bytes[3] = {};
  // pread does not move the position, so when fewer than three bytes are left or they are no BOM,
  // the next read starts where it would have.
  const ssize_t got = ::pread(fd, bytes, 3, at);
  if (got == 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    ::lseek(fd, at + 3, SEEK_SET);
}

}  // namespace mms
