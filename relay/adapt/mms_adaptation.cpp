/*
 * Rebuilds a stored MMS message to suit the phone that asks for it. The message is split into a
 * header text and a folder of part files; the class goes through the parts one by one, and the
 * header lines are then edited to match what became of each. Name changes and drops are gathered
 * as update pairs and applied to the SMIL presentation, which has to wait until the last part is
 * settled. An outside compiler program then builds the new message from the header file, and the
 * caller's descriptor is replaced once that output opens. The last function keeps rebuilt messages
 * on disk, so the work is done once per message and profile file.
 */
#include "relay/adapt/mms_adaptation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mms/parsed_mms_file.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "queue/queue_file.h"
#include "relay/adapt/device_profiles.h"
#include "relay/adapt/media_converters.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "text/content_converters.h"
#include "text/digest_codec.h"
#include "text/text_compare.h"

namespace {

constexpr char kTag[] = "ConvertMMSFileForUAProf";
constexpr char kLocation[] = "X-ZorvatMMS-Content-Location:";
// A renamed part takes two entries, its plain name and its cid: form, and a dropped part takes
// one. Pairs beyond the limit are ignored.
constexpr size_t kMaxSmilUpdates = 1000;
// Stored messages and profiles are read whole; a larger file is left as it is.
constexpr size_t kMaxMessage = 64u << 20;
constexpr size_t kMaxProfile = 1u << 20;
constexpr size_t kMaxSmil = 4u << 20;

// Guards the path below, which a test may set while another thread looks for the compiler.
std::mutex g_compiler_lock;
// The string is never freed, so it stays usable during program exit. It is returned by reference,
// so callers hold g_compiler_lock for as long as they use it.
std::string& CompilerForTests() {
  static auto* path = new std::string();
  return *path;
}

// A path set for tests wins outright: when it is not executable the result is empty, with no
// fallback to the installed program.
std::string CompilerProgram() {
  {
    std::lock_guard<std::mutex> lock(g_compiler_lock);
    if (!CompilerForTests().empty()) {
      return ::access(CompilerForTests().c_str(), X_OK) == 0 ? CompilerForTests() : std::string();
    }
  }
  std::string path = FindConverterProgram("Harbek", "Harbek", true);
  if (path.empty()) path = FindConverterProgram("HARBEK.EXE", "", false);
  return path;
}

// Reads from the current position, so callers rewind first when they need the whole file. The
// limit is tested after each append: exactly limit bytes still pass, and on false out may hold
// partial data that must not be used.
bool ReadAll(int fd, std::string& out, size_t limit) {
  out.clear();
  char buffer[16384];
  for (;;) {
    platform::IoResult r = platform::ReadWithRetry(fd, buffer, sizeof buffer);
    if (!r.ok) return false;
    if (r.bytes == 0) return true;
    out.append(buffer, r.bytes);
    if (out.size() > limit) return false;
  }
}

// Strips trailing blanks and control characters only. The unsigned cast keeps bytes from 0x80 up,
// as in UTF-8 names, from comparing as negative and being cut off.
std::string Trimmed(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  return text;
}

// The dot belongs to the result: "a.b.jpg" gives ".jpg", a name without a dot gives an empty
// string. Expects a bare file name, since a dot in a folder name would count too.
std::string ExtensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Replaces the last extension or adds one: with ".jpg", both "photo.png" and "photo" become
// "photo.jpg".
std::string WithExtension(const std::string& name, std::string_view ext) {
  size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + std::string(ext);
}

bool Exists(const std::string& path) {
  return platform::StatPath(path).exists;
}

// One part line of the header text and what became of it.
struct Part {
  size_t line = 0;  // index in the header lines
  // The bare file name inside the part folder and the type as the header line gives it; both stay
  // unchanged so that the old name can still be found in the presentation.
  std::string file, type;
  // Meaningful only when converted is set. A new_file equal to file means a new label or data
  // replaced in place.
  std::string new_file, new_type;
  // Never set together with dropped: a part is either sent in some form or removed.
  bool converted = false;
  bool dropped = false;
};

// The defaults stand for a phone without a profile: a zero screen size turns resizing off, a zero
// max_size turns the size check off, and colour is assumed.
struct Capabilities {
  uint32_t screen_w = 0, screen_h = 0;
  uint32_t max_size = 0;
  bool colour = true;
  std::vector<std::string> accept;
};

// Decides the fate of one part at a time and records it in the Part; the header lines are left to
// the caller. The folder must end with a slash because names are appended directly. The
// capabilities are held by reference and must outlive the object.
class Adaptation {
 public:
  Adaptation(const Capabilities& caps, std::string folder, std::string id)
      : caps_(caps), folder_(std::move(folder)), id_(std::move(id)) {}

  bool Accepted(std::string_view type) const { return IsContentTypeAccepted(type, caps_.accept); }

  // A name in the part folder for name that no other part uses; name itself when free or own.
  std::string FreeName(const std::string& own, const std::string& name) const {
    // The part's own name counts as free, so a picture can be resized in place.
    if (name == own || !Exists(folder_ + name)) return name;
    const std::string ext = ExtensionOf(name), stem = name.substr(0, name.size() - ext.size());
    // With "photo.jpg" taken, "photo_1.jpg" is tried next, and so on up to "photo_999.jpg". After
    // that the empty result tells the caller to give up.
    for (int n = 1; n < 1000; ++n) {
      std::string candidate = stem + "_" + std::to_string(n) + ext;
      if (!Exists(folder_ + candidate)) return candidate;
    }
    return {};
  }

  // Converts the part's image to new_name (resizing with non-zero sizes); true when it exists.
  bool ConvertTo(Part& p, const std::string& wanted, uint32_t w, uint32_t h) {
    const std::string name = FreeName(p.file, wanted);
    if (name.empty()) return false;
    // Written beside the part under a work name first, so a failed conversion onto the part's
    // own name leaves no doubt whether it worked.
    const std::string work = folder_ + ".work-" + name;
    ConvertImage(FirstFrame(folder_ + p.file), work, caps_.colour, w, h);
    // The rename stays within one folder and replaces the target in one step, so the part's own
    // file is intact until a finished result takes its place.
    if (!Exists(work) || ::rename(work.c_str(), (folder_ + name).c_str()) != 0) {
      ::unlink(work.c_str());
      return false;
    }
    p.new_file = name;
    return true;
  }

  // The number k differs at each call, so a log line leads back to the decision that gave up. The
  // file itself stays in the folder; the caller removes the header lines.
  void Drop(Part& p, int k) {
    p.dropped = true;
    DebugLogF(kTag, "(%d) Content type %s not supported, file %s not sent", k, p.type.c_str(),
              p.file.c_str());
  }

  // Works in two stages: first fit the picture to the screen, then change its type if the phone
  // does not take it or shows no colour. A successful resize ends the work, since it already picks
  // an accepted type and passes on the colour setting.
  void Image(Part& p) {
    const std::string& type = p.type;
    if (caps_.screen_w != 0 && caps_.screen_h != 0) {
      uint32_t w = 0, h = 0;
      GetImageAttributes(folder_ + p.file, &w, &h);
      DebugLogF(kTag, "%s Image attributes %u x %u", p.file.c_str(), w, h);
      // One side too large is enough: a 640x100 picture on a 128x160 screen is resized because 640
      // exceeds 128.
      if (w > caps_.screen_w || h > caps_.screen_h) {
        // The first row that applies wins. A GIF stays a GIF if the phone takes it; otherwise
        // JPEG, GIF and PNG are preferred in that order. The last row keeps the part's own type
        // and name, which its null fields stand for.
        struct Target {
          bool applies;
          const char* type;
          const char* ext;
        } targets[] = {
            {EqualsNoCase(type, "image/gif") && Accepted("image/gif"), "image/gif", ".gif"},
            {Accepted("image/jpeg"), "image/jpeg", ".jpg"},
            {Accepted("image/gif"), "image/gif", ".gif"},
            {Accepted("image/png"), "image/png", ".png"},
            {Accepted(type), nullptr, nullptr}};
        const Target* target = nullptr;
        for (const Target& t : targets) {
          if (t.applies) {
            target = &t;
            break;
          }
        }
        // An accepted type always matches the last row, so no target means that the phone takes
        // neither this type nor the three common ones.
        if (!target) {
          if (!Accepted(type)) return Drop(p, 2);
        } else {
          const std::string wanted = target->ext ? WithExtension(p.file, target->ext) : p.file;
          if (ConvertTo(p, wanted, caps_.screen_w, caps_.screen_h)) {
            p.converted = true;
            p.new_type = target->type ? target->type : type;
            DebugLogF(kTag, "Image %s too large (%ux%u), resized to fit in %ux%u", p.file.c_str(),
                      w, h, caps_.screen_w, caps_.screen_h);
            return;
          }
          // When resizing fails, an accepted picture is not lost: it goes on to the second stage
          // and may be sent at its full size.
          if (!Accepted(type)) return Drop(p, 1);
        }
      }
    }
    // A phone without colour goes on even with an accepted type, so that the picture is converted
    // with the colour setting off.
    if (caps_.colour && Accepted(type)) return;
    const char* choices[][2] = {
        {"image/jpeg", ".jpg"}, {"image/gif", ".gif"}, {"image/png", ".png"}};
    for (const auto& c : choices) {
      if (!Accepted(c[0])) continue;
      if (ConvertTo(p, WithExtension(p.file, c[1]), 0, 0)) {
        p.converted = true;
        p.new_type = c[0];
        DebugLogF(kTag, "Image %s content type %s not supported, converted to %s", p.file.c_str(),
                  type.c_str(), c[0]);
      } else if (!Accepted(type)) {
        Drop(p, 3);
      }
      // Only the first accepted type is tried. If that conversion fails, the next type is not
      // attempted: an accepted original is kept and any other is dropped.
      return;
    }
    if (!Accepted(type)) Drop(p, 4);
  }

  // Tries the cheapest way first: keep the part, then relabel it under the twin type name, then
  // convert between WAV and AMR. A WAV part "song.wav" for a phone that takes only audio/amr
  // becomes "song.amr"; for one that takes audio/x-wav only the label changes.
  void Audio(Part& p) {
    if (Accepted(p.type)) return;
    struct Row {
      const char* type;
      const char* twin;
      bool from_wav;
      // The log numbers for a failed conversion, one for each spelling of the target type.
      int drops[2];
    } rows[] = {{"audio/wav", "audio/x-wav", true, {5, 6}},
                {"audio/x-wav", "audio/wav", true, {7, 8}},
                {"audio/amr", "audio/x-amr", false, {9, 10}},
                {"audio/x-amr", "audio/amr", false, {11, 12}}};
    const Row* row = nullptr;
    for (const Row& r : rows) {
      if (EqualsNoCase(p.type, r.type)) row = &r;
    }
    if (!row) return Drop(p, 13);
    auto converted_to = [&](const char* type) {
      p.converted = true;
      p.new_type = type;
      DebugLogF(kTag, "Audio file %s content type %s not supported, converted to %s",
                p.file.c_str(), p.type.c_str(), type);
    };
    // Both spellings mean the same data, so the file is left alone. new_file must still be set,
    // because the header line is written from it.
    if (Accepted(row->twin)) {
      p.new_file = p.file;
      return converted_to(row->twin);
    }
    const char* targets[2][2] = {{"audio/amr", "audio/x-amr"}, {"audio/wav", "audio/x-wav"}};
    // Both entries of a pair name one format, so the accepted spelling decides the label and not
    // the conversion.
    const auto& pair = targets[row->from_wav ? 0 : 1];
    for (int i = 0; i < 2; ++i) {
      if (!Accepted(pair[i])) continue;
      const std::string name =
          FreeName(p.file, WithExtension(p.file, row->from_wav ? ".amr" : ".wav"));
      // The names are equal when the part already carries the target extension, such as WAV data
      // in "a.amr". Converting would then write onto its own input, so it is not run.
      if (!name.empty() && name != p.file) {
        if (row->from_wav) {
          ConvertWAVtoAMR(folder_ + p.file, folder_ + name);
        } else {
          ConvertAMRtoWAV(folder_ + p.file, folder_ + name);
        }
      }
      // The equal name is tested separately because that file exists anyway and would pass for a
      // successful conversion.
      if (name.empty() || name == p.file || !Exists(folder_ + name)) return Drop(p, row->drops[i]);
      p.new_file = name;
      return converted_to(pair[i]);
    }
  }

  void Other(Part& p) {
    if (Accepted(p.type)) return;
    // The presentation is the message's frame: it is mended below, never dropped.
    if (EqualsNoCase(p.type, "application/smil")) return;
    const bool vcal = EqualsNoCase(p.type, "text/x-vCalendar");
    const bool ical = EqualsNoCase(p.type, "text/calendar");
    if (vcal || ical) {
      const char* other = vcal ? "text/calendar" : "text/x-vCalendar";
      if (!Accepted(other)) return Drop(p, vcal ? 14 : 15);
      // Only the type label changes; the calendar file's bytes stay as they are.
      p.converted = true;
      p.new_file = p.file;
      p.new_type = other;
      DebugLogF(kTag, "Calendar file %s content type %s not supported, converted to %s",
                p.file.c_str(), p.type.c_str(), other);
      return;
    }
    Drop(p, 16);
  }

  // The type was cut at the first semicolon when the line was parsed, so parameters cannot disturb
  // the comparisons made from here on.
  void Classify(Part& p) {
    if (StartsWithNoCase(p.type, "image/")) {
      Image(p);
    } else if (StartsWithNoCase(p.type, "audio/")) {
      Audio(p);
    } else {
      Other(p);
    }
  }

 private:
  const Capabilities& caps_;
  const std::string folder_;
  const std::string id_;
};

// Takes both LF and CRLF endings. "a\r\nb" gives two lines, while a final line break adds no empty
// line at the end.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t end = eol == std::string::npos ? text.size() : eol;
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = eol == std::string::npos ? text.size() : eol + 1;
  }
  return lines;
}

// Ends each line with CRLF, the last one included, whatever ending it had when read.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

// The lines that describe a part follow its location line.
bool IsPartDetailLine(const std::string& line) {
  return StartsWithNoCase(line, "X-ZorvatMMS-Content-ID:") ||
         StartsWithNoCase(line, "X-ZorvatMMS-Content-Header:");
}

// A value of "0000A1B2\photo.jpg;image/jpeg" after the location label gives file "photo.jpg" and
// type "image/jpeg". A line without a file name is refused; one without a type passes with an
// empty type.
bool ParsePartLine(const std::string& line, Part& part) {
  if (!StartsWithNoCase(line, kLocation)) return false;
  // sizeof counts the terminating zero of the label, hence the minus one.
  size_t p = sizeof kLocation - 1;
  while (p < line.size() && line[p] == ' ') ++p;
  // Each call moves p past the value, its semicolon and the blanks after it, so the calls must
  // follow the order of the fields. An overlong value is cut to max, yet p still passes all of it.
  auto field = [&](size_t max) {
    size_t start = p;
    while (p < line.size() && line[p] != ';' && static_cast<unsigned char>(line[p]) >= ' ') ++p;
    std::string value = Trimmed(line.substr(start, std::min(p - start, max)));
    if (p < line.size() && line[p] == ';') ++p;
    while (p < line.size() && line[p] == ' ') ++p;
    return value;
  };
  std::string location = field(260);
  part.type = field(499);
  // Either slash may separate the folder; the lines written back later use a backslash.
  size_t sep = location.find_last_of("\\/");
  part.file = sep == std::string::npos ? location : location.substr(sep + 1);
  return !part.file.empty();
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Applies the update pairs to every src value of smil; true when anything changed.
bool RewriteSmil(std::string& smil,
                 const std::vector<std::pair<std::string, std::string>>& updates) {
  bool changed = false;
  size_t pos = 0;
  // The search resumes behind a replaced name, so one value is changed at most once: with a.jpg to
  // b.jpg and b.jpg to c.jpg, a source a.jpg ends as b.jpg.
  while ((pos = FindNoCasePlain(smil, "src", pos)) != std::string::npos) {
    const size_t attr = pos;
    size_t p = pos + 3;
    while (p < smil.size() && (smil[p] == ' ' || smil[p] == '\t')) ++p;
    // Without an equals sign this is not the attribute but the same letters elsewhere, so the
    // search steps over them.
    if (p >= smil.size() || smil[p] != '=') {
      pos += 3;
      continue;
    }
    ++p;
    while (p < smil.size() && (smil[p] == ' ' || smil[p] == '\t')) ++p;
    if (p < smil.size() && (smil[p] == '"' || smil[p] == '\'')) ++p;
    pos = p;
    for (const auto& [old_name, new_name] : updates) {
      if (!StartsWithNoCase(std::string_view(smil).substr(p), old_name)) continue;
      const size_t after = p + old_name.size();
      // The match must end where the name ends: an update for "pic1" must not touch "pic12".
      if (after < smil.size() && IsNameChar(smil[after])) continue;
      // An empty new name marks a dropped part, which is handled below by removing its element.
      if (!new_name.empty()) {
        changed = true;
        smil.replace(p, old_name.size(), new_name);
        pos = p + new_name.size();
        break;
      }
      // The whole element that carries the source goes.
      const size_t lt = smil.rfind('<', attr);
      if (lt == std::string::npos) break;
      const size_t gt = smil.find('>', attr);
      changed = true;
      // The tag is never closed, so everything from its opening bracket on is cut.
      if (gt == std::string::npos) {
        smil.resize(lt);
        pos = lt;
        break;
      }
      size_t before = gt;
      while (before > lt && (smil[before - 1] == ' ' || smil[before - 1] == '\t')) --before;
      // A self-closing element such as <img src="a.gif"/> ends with its own tag, so no closing tag
      // is looked for.
      if (before > lt && smil[before - 1] == '/') {
        smil.erase(lt, gt + 1 - lt);
        pos = lt;
        break;
      }
      size_t name_end = lt + 1;
      while (name_end < smil.size() && !std::isspace(static_cast<unsigned char>(smil[name_end])) &&
             smil[name_end] != '/' && smil[name_end] != '>') {
        ++name_end;
      }
      // The bracket is left off, so that a closing tag with a blank before it matches too. For
      // <text src="a.txt"></text> the search is for "</text".
      const std::string closing = "</" + smil.substr(lt + 1, name_end - lt - 1);
      size_t close = FindNoCasePlain(smil, closing, gt);
      size_t close_gt = close == std::string::npos ? close : smil.find('>', close);
      // Without a closing tag the end of the element is unknown, so it stays and the search goes
      // on behind the opening tag.
      if (close_gt == std::string::npos) {
        pos = gt;
        break;
      }
      smil.erase(lt, close_gt + 1 - lt);
      // The text behind the element has moved up to lt, so resuming any later would skip sources.
      pos = lt;
      break;
    }
  }
  return changed;
}

}  // namespace

// An empty path brings back the normal search for the compiler.
void SetMmsCompilerForTests(std::string_view path) {
  std::lock_guard<std::mutex> lock(g_compiler_lock);
  CompilerForTests() = std::string(path);
}

// Works on copies in the TEMP folder and assigns message only as its last step, so each earlier
// return leaves the caller with the stored message. The profile is read from the descriptor's
// current position; -1 means none.
void ConvertMMSFileForUAProf(platform::UniqueFd& message, int profile_fd) {
  // 2. The phone's capabilities.
  Capabilities caps;
  if (profile_fd >= 0) {
    std::string profile;
    if (!ReadAll(profile_fd, profile, kMaxProfile)) {
      DebugLog(kTag, "Cannot read the device profile");
      return;
    }
    GetUaProfScreenSize(profile, &caps.screen_w, &caps.screen_h);
    if (caps.screen_w != 0 && caps.screen_h != 0) {
      DebugLogF(kTag, "MMS Image Resolution = %u x %u", caps.screen_w, caps.screen_h);
    }
    if (FindProfileElement(profile, "MmsMaxMessageSize") != std::string::npos) {
      caps.max_size = GetProfileNumber(profile, "MmsMaxMessageSize");
      DebugLogF(kTag, "MMS Max Message Size = %u", caps.max_size);
    }
    caps.colour = GetProfileFlag(profile, "ColorCapable", true);
    GetProfileList(profile, "MmsCcppAccept", "MmsCcppAccept", caps.accept, kMaxAcceptEntries, kTag);
    GetProfileList(profile, "DownloadableSoftwareSupport", "DownloadableSoftwareSupport",
                   caps.accept, kMaxAcceptEntries, kTag);
  }

  // 3. The message, split into the work folder.
  std::string pdu;
  // The descriptor is rewound before and after reading, because the caller goes on serving from it
  // if no new message comes out.
  if (::lseek(message.get(), 0, SEEK_SET) != 0 || !ReadAll(message.get(), pdu, kMaxMessage)) {
    ::lseek(message.get(), 0, SEEK_SET);
    DebugLog(kTag, "Cannot read the message");
    return;
  }
  ::lseek(message.get(), 0, SEEK_SET);
  const std::string temp = GetTolvexDataDirectory() + "TEMP/";
  platform::MakeDirectories(temp);
  char id[16];
  // The header file, the part folder and the compiler's output all take their names from this id,
  // which keeps the work files of simultaneous requests apart.
  std::snprintf(id, sizeof id, "%08X", GetNextUniqueId());
  const std::string header_path = temp + id + ".HDR";
  const std::string folder = mms::PartFolderOf(header_path) + "/";
  // Declared before the parser runs, so each return from here on removes the work files, including
  // those of a parse that stopped halfway.
  struct CleanUp {
    std::string header, folder;
    ~CleanUp() {
      ::unlink(header.c_str());
      DeleteDirectoryTree(folder);
    }
  } clean_up{header_path, folder};
  mms::MmsPartOptions options;
  options.sync = false;  // work files of one request
  if (!mms::ParseMMSMessageToFile(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size(), nullptr,
                                  nullptr, nullptr, header_path, options)) {
    return;
  }

  // 4. Sources by cid: are rebuilt when asked, whatever else happens.
  bool changed = false;
  if (RelaySettingsRecord().replace_cid_in_smil &&
      FindNoCasePlain(pdu, "src=\"cid:") != std::string::npos) {
    // No text is edited for this; the flag only makes the message go through the compiler.
    changed = true;
  }

  // 5-9. Every part.
  std::string header_text;
  if (!platform::ReadWholeFile(header_path, header_text, kMaxMessage)) {
    DebugLog(kTag, "Cannot read the parsed header file");
    return;
  }
  std::vector<std::string> lines = SplitLines(header_text);
  std::vector<Part> parts;
  for (size_t i = 0; i < lines.size(); ++i) {
    Part part;
    part.line = i;
    if (ParsePartLine(lines[i], part)) parts.push_back(std::move(part));
  }
  Adaptation adaptation(caps, folder, id);
  std::vector<std::pair<std::string, std::string>> updates;
  auto add_update = [&](const std::string& old_name, const std::string& new_name) {
    if (updates.size() >= kMaxSmilUpdates) return;
    updates.emplace_back(old_name, new_name);
    DebugLogF("SMILUpdate", "%s=%s", old_name.c_str(), new_name.c_str());
  };
  // Lines are only marked here and taken out after the loop, because each Part holds an index into
  // the unshortened list.
  std::vector<bool> removed(lines.size(), false);
  unsigned n = 0;
  for (Part& p : parts) {
    ++n;
    // A part whose file was not written by the split is not judged; its header line stays.
    if (Exists(folder + p.file)) adaptation.Classify(p);
    if (!p.dropped) {
      // 7. Long names are shortened; some phones refuse them.
      const std::string current = p.converted ? p.new_file : p.file;
      // The number counts all parts from 1, dropped ones too: "holiday-picture.jpeg", 20
      // characters long, becomes "att3.jpeg" as the third part.
      if (current.size() > 16) {
        const std::string short_name = "att" + std::to_string(n) + ExtensionOf(current);
        if (!Exists(folder + short_name) &&
            ::rename((folder + current).c_str(), (folder + short_name).c_str()) == 0) {
          DebugLogF(kTag, "Content Filename %s truncated to %s", current.c_str(),
                    short_name.c_str());
          // A part that was not converted has no new_type yet, and the header line below would
          // lose its type.
          if (!p.converted) p.new_type = p.type;
          p.converted = true;
          p.new_file = short_name;
        }
      }
    }
    // A resized picture keeps its name and type, yet the message is rebuilt for it.
    if (p.converted) changed = true;
    if (p.converted && (p.new_file != p.file || p.new_type != p.type)) {
      lines[p.line] =
          std::string("X-ZorvatMMS-Content-Location: ") + id + "\\" + p.new_file + ";" + p.new_type;
      if (p.new_file != p.file) {
        add_update(p.file, p.new_file);
        // The presentation may name the part either way; both forms end up as the plain new name.
        add_update("cid:" + p.file, p.new_file);
      }
    } else if (p.dropped) {
      changed = true;
      removed[p.line] = true;
      // The detail lines belong to the location line above them; left behind, they would follow
      // the previous part's lines and seem to describe that part.
      for (size_t k = p.line + 1; k < lines.size() && IsPartDetailLine(lines[k]); ++k)
        removed[k] = true;
      add_update(p.file, "");
    }
  }
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) kept.push_back(lines[i]);
  }
  lines = std::move(kept);

  // 10. The size the phone would receive.
  uint64_t size = pdu.size();
  if (changed) {
    // An estimate made before the compiler runs: the header text plus, for each part kept, its
    // file and 32 bytes. A header of 400 bytes and one part of 10000 give 10432.
    size = JoinLines(lines).size();
    for (const Part& p : parts) {
      if (!p.dropped) size += GetFileSizeByName(folder + (p.converted ? p.new_file : p.file)) + 32;
    }
  }
  // A message of exactly the maximum size still passes.
  if (caps.max_size != 0 && size > caps.max_size) {
    const uint32_t size32 = static_cast<uint32_t>(size);
    DebugLogF(kTag, "Warning:  Message size %u exceeds maximum message size %u for device", size32,
              caps.max_size);
    char text[256];
    std::snprintf(text, sizeof text,
                  "The content received is too large for this device.\r\n\r\nMessage size of %u "
                  "bytes exceeds maximum message size of %u bytes for device.",
                  size32, caps.max_size);
    platform::WholeFileOptions write;
    write.sync = false;
    // The notice takes the place of all parts. If it cannot be written, the message goes on with
    // its adapted parts despite its size.
    if (platform::WriteWholeFile(folder + "TooBig.txt", text, write)) {
      std::vector<std::string> only_head;
      for (const std::string& l : lines) {
        if (!StartsWithNoCase(l, kLocation) && !IsPartDetailLine(l)) only_head.push_back(l);
      }
      only_head.push_back(std::string("X-ZorvatMMS-Content-Location: ") + id + "\\TooBig.txt");
      lines = std::move(only_head);
      // With the parts gone there is no presentation left to mend, and the empty list skips that
      // step.
      updates.clear();
      parts.clear();
      changed = true;
    }
  }
  if (!changed) return;

  // 11. The presentation follows the parts.
  if (!updates.empty()) {
    for (const Part& p : parts) {
      if (p.dropped) continue;
      // A part relabelled or renamed earlier must be found under its current type and name.
      if (!EqualsNoCase(p.converted ? p.new_type : p.type, "application/smil")) continue;
      const std::string path = folder + (p.converted ? p.new_file : p.file);
      std::string smil;
      if (!platform::ReadWholeFile(path, smil, kMaxSmil)) continue;
      if (RewriteSmil(smil, updates)) {
        platform::WholeFileOptions write;
        write.sync = false;
        platform::WriteWholeFile(path, smil, write);
      }
    }
  }

  // 12. The rebuilt message.
  platform::WholeFileOptions write;
  write.sync = false;
  // Overwrites the header file from the split; the compiler gets nothing but this path and finds
  // the changed parts through its lines.
  if (!platform::WriteWholeFile(header_path, JoinLines(lines), write)) return;
  const std::string compiler = CompilerProgram();
  if (compiler.empty()) {
    DebugLog(kTag, "The MMS compiler is missing; the stored message is sent");
    return;
  }
  std::vector<std::string> argv = {compiler, header_path};
  DebugLogF(kTag, "%s %s", compiler.c_str(), header_path.c_str());
  platform::SpawnOptions spawn;
  // With a group of its own, the compiler can be ended together with the processes it started when
  // the time limit passes.
  spawn.new_process_group = true;
  int exit_code = -1;
  if (!platform::RunProcess(argv, spawn, ConverterTimeLimit(), &exit_code)) {
    DebugLog(kTag, "The MMS compiler did not end within the time limit or could not start");
  }
  const std::string output = temp + id + ".MMS";
  // Success shows as the output file, expected beside the header file under the same id.
  if (!Exists(output)) return;
  // The clean-up above does not cover this file, so it is unlinked on opening and disappears when
  // the caller closes the message.
  platform::UniqueFd rebuilt = OpenDeleteOnClose(output);
  if (!rebuilt.valid()) {
    ::unlink(output.c_str());
    return;
  }
  const uint32_t after = static_cast<uint32_t>(platform::StatFd(rebuilt.get()).size);
  DebugLogF(kTag, "MMS file size before conversion:  %u bytes, after conversion:  %u bytes",
            static_cast<uint32_t>(pdu.size()), after);
  std::string dump;
  // Read only for the debug dump; a failure here does not stop the new message from being served.
  // Reading moves the position, hence the rewind that follows.
  if (after <= kMaxMessage && ReadAll(rebuilt.get(), dump, kMaxMessage)) {
    DebugHexDump(kTag, dump.data(), dump.size());
  }
  ::lseek(rebuilt.get(), 0, SEEK_SET);
  message = std::move(rebuilt);
}

// Keeps rebuilt messages beside the stored one, so phones that share a profile file share one
// copy. "/store/m1.MMS" leads to "/store/m1-", 16 hex digits from the profile's file name, and
// ".ADP".
void AdaptStoredMessageForProfile(const std::string& message_path, const std::string& profile_path,
                                  platform::UniqueFd& message, int profile_fd) {
  const size_t dot = message_path.rfind('.');
  const size_t slash = message_path.rfind('/');
  // A dot counts as the extension only behind the last slash, so "/a.b/msg" keeps its full path as
  // the stem.
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? message_path.substr(0, dot)
                               : message_path;
  // The device class is the profile file the phone's profile or user agent led to.
  const std::string copy =
      stem + "-" + MD5HexDigest(platform::BaseNameOf(profile_path)).substr(0, 16) + ".ADP";
  // Taken before the conversion, which may put another file behind message; the comparison further
  // down needs the identity of the stored one.
  const platform::FileInfo stored = platform::StatFd(message.get());
  const platform::FileInfo profile = platform::StatPath(profile_path);
  const platform::FileInfo kept = platform::StatPath(copy);
  // The copy serves only while it is no older than both the message and the profile, so a change
  // to either leads to a new conversion. An empty copy is ignored.
  if (kept.exists && kept.size > 0 && kept.write_time_ns >= stored.write_time_ns &&
      kept.write_time_ns >= profile.write_time_ns) {
    platform::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
      DebugLog(kTag, "Adapted copy " + copy);
      message = std::move(fd);
      return;
    }
  }
  ConvertMMSFileForUAProf(message, profile_fd);
  // Only a rebuilt message is kept: an unchanged one may be a converter's failure.
  const platform::FileInfo served = platform::StatFd(message.get());
  // Inode numbers are unique only within one device, so both must match to show that message is
  // still the stored file.
  if (served.ino == stored.ino && served.dev == stored.dev) return;
  std::string adapted;
  // Reading moves the shared position, so the descriptor is rewound afterwards for the caller to
  // serve from the start.
  if (::lseek(message.get(), 0, SEEK_SET) != 0 || !ReadAll(message.get(), adapted, SIZE_MAX) ||
      ::lseek(message.get(), 0, SEEK_SET) != 0 || adapted.empty()) {
    return;
  }
  int error = 0;
  // A copy that cannot be written costs only another conversion next time; this phone still gets
  // the adapted message.
  if (!platform::WriteWholeFile(copy, adapted, {}, &error))
    DebugLogF(kTag, "Cannot keep the adapted copy %s: %s", copy.c_str(), std::strerror(error));
}
