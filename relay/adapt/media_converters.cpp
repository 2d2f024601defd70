/*
 * Fits a content file to the phone that asks for it, using external programs for audio and
 * ConvertImage for pictures. The request's Accept headers and the phone's profile are merged into
 * one list of types, which decides whether the file stays as it is, only gets another type name or
 * is converted into a temporary copy. Success is judged by whether an output file exists, since
 * the converter calls here pass no result back. The caller's descriptor and type are replaced at
 * the very end, so a failed conversion leaves the original in use.
 */
#include "relay/adapt/media_converters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "relay/adapt/device_profiles.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/content_converters.h"
#include "text/text_compare.h"

namespace {

// Profiles are small documents; a bigger file is read only this far.
constexpr size_t kMaxProfileRead = 1u << 20;

// Failures are only logged, so a caller must look for the output file. argv must hold at least the
// program, as argv[0] is used in the messages.
void Run(const char* tag, const std::vector<std::string>& argv) {
  DebugLog(tag, platform::ArgumentLine(argv));
  platform::SpawnOptions options;
  options.new_process_group = true;
  int exit_code = -1;
  if (!platform::RunProcess(argv, options, ConverterTimeLimit(), &exit_code)) {
    DebugLogF(tag, "%s did not end within the time limit or could not start", argv[0].c_str());
  } else if (exit_code != 0) {
    DebugLogF(tag, "%s ended with %d", argv[0].c_str(), exit_code);
  }
}

// An empty file counts as a failure, because a converter may create its output and then stop.
bool NonEmptyFile(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir && info.size > 0;
}

uint32_t PreviewSize(const char* key) {
  std::string value = TolvexIniGetProfileString("TOLVEX", key, "", 250);
  uint32_t n = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  // A missing setting, text without digits and 0 all lead to 80.
  return n == 0 ? 80 : n;
}

// The name with its extension (from the last ".") replaced by ext, or ext appended.
std::string WithExtension(const std::string& name, std::string_view ext) {
  // Meant for a bare file name, as a dot in a directory name would be taken for the extension.
  // "a.b.gif" becomes "a.b.jpg".
  size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + std::string(ext);
}

}  // namespace

// The result is an argument for ConvertImage and not a path to open; file tests keep using the
// plain path.
std::string FirstFrame(const std::string& image_path) {
  return image_path + "[0]";
}

// An empty result means there is no such program, and callers then skip that step.
std::string SoxProgram() {
  return FindConverterProgram("AudioBin/sox", "sox", true);
}
std::string AudioConverterProgram() {
  return FindConverterProgram("AudioBin/converter", "converter", true);
}

// Works in two stages: sox brings the sound to 16-bit mono at 8000 samples a second, the rate of
// narrowband AMR, and the converter encodes it. Without sox, or when it fails, the converter gets
// the original WAV. Without the converter no AMR file is written, which the caller notices by its
// absence.
void ConvertWAVtoAMR(const std::string& wav_path, const std::string& amr_path) {
  std::string resampled;
  if (std::string sox = SoxProgram(); !sox.empty()) {
    // A reserved unique name; the reservation itself is dropped, sox writes the file.
    std::string reserved;
    {
      PendingQueueFile temp = CreateUniqueFile(GetPrivateDataDirectory() + "TEMP/", "wav");
      if (temp.valid()) reserved = temp.path();
    }
    if (!reserved.empty()) {
      resampled = reserved;
      Run("ConvertWAVtoAMR",
          {sox, wav_path, "-e", "signed-integer", "-b", "16", "-r", "8000", "-c", "1", resampled});
      if (!NonEmptyFile(resampled)) {
        ::unlink(resampled.c_str());
        // The empty name makes the next stage fall back to wav_path.
        resampled.clear();
      }
    }
  }
  if (std::string converter = AudioConverterProgram(); !converter.empty()) {
    Run("ConvertWAVtoAMR",
        {converter, "wav2amr", resampled.empty() ? wav_path : resampled, amr_path, "MR102"});
  }
  // Removed only after the converter has run, since it reads this file.
  if (!resampled.empty()) ::unlink(resampled.c_str());
}

void ConvertAMRtoWAV(const std::string& amr_path, const std::string& wav_path) {
  if (std::string converter = AudioConverterProgram(); !converter.empty()) {
    Run("ConvertAMRtoWAV", {converter, "amr2wav", amr_path, wav_path});
  }
}

// A result of 0 stands for a missing path or a directory as well as for an empty file.
uint32_t GetFileSizeByName(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  if (!info.exists || info.is_dir) return 0;
  return static_cast<uint32_t>(info.size & 0xFFFFFFFFu);
}

uint32_t GetImagePreviewWidth() {
  return PreviewSize("ImagePreviewWidth");
}
uint32_t GetImagePreviewHeight() {
  return PreviewSize("ImagePreviewHeight");
}

// After the unlink the data lives on until the last descriptor is closed, so a temporary copy
// needs no later cleanup, even if the process dies. When the open fails, the name is left for the
// caller to remove.
platform::UniqueFd OpenDeleteOnClose(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.valid()) ::unlink(path.c_str());
  return fd;
}

// A negative profile_fd means that no profile is known, and the request alone decides. Where only
// the type name changes, content_type is set and file stays; a conversion sets both.
void ConvertWAPContentFileForUAProf(std::string_view request, std::string& content_type,
                                    const std::string& path, platform::UniqueFd& file,
                                    int profile_fd) {
  constexpr char kTag[] = "ConvertWAPContentFileForUAProf";
  std::vector<std::string> accept;
  ParseAcceptHeaderToArray(request, accept, kMaxAcceptEntries);
  uint32_t screen_w = 0, screen_h = 0;
  bool colour = true;
  if (profile_fd >= 0) {
    std::string profile;
    char buffer[8192];
    for (;;) {
      platform::IoResult r = platform::ReadWithRetry(profile_fd, buffer, sizeof buffer);
      // A read error ends the loop like the end of the file, and the part read so far is still
      // used.
      if (!r.ok || r.bytes == 0) break;
      profile.append(buffer, r.bytes);
      if (profile.size() >= kMaxProfileRead) break;
    }
    GetUaProfScreenSize(profile, &screen_w, &screen_h);
    if (screen_w != 0 && screen_h != 0) {
      DebugLogF(kTag, "Image Resolution = %u x %u", screen_w, screen_h);
    }
    // Without this element the phone is taken to show colour.
    colour = GetProfileFlag(profile, "ColorCapable", true);
    // Adds to the types already taken from the request, so a type named in either place counts as
    // accepted.
    GetProfileList(profile, "CcppAccept", "CcppAccept", accept, kMaxAcceptEntries, kTag);
    GetProfileList(profile, "DownloadableSoftwareSupport", "DownloadableSoftwareSupport", accept,
                   kMaxAcceptEntries, kTag);
  }
  // With an empty list nothing is known about the phone, so the file is passed on untouched and
  // not even resized.
  if (accept.empty() || !platform::StatPath(path).exists) return;
  const std::string base = path.rfind('/') == std::string::npos ? std::string("unknown")
                                                                : path.substr(path.rfind('/') + 1);
  const std::string temp = GetTolvexDataDirectory() + "TEMP/";
  platform::MakeDirectories(temp);
  auto accepted = [&](std::string_view type) { return IsContentTypeAccepted(type, accept); };
  const std::string type = content_type;
  std::string new_type;
  std::string output;  // a converted copy in TEMP
  // A unique prefix keeps concurrent requests for one file apart.
  const std::string unique = [] {
    char id[16];
    std::snprintf(id, sizeof id, "%08X-", GetNextUniqueId());
    return std::string(id);
  }();

  if (StartsWithNoCase(type, "image/")) {
    // A row of a preference table: the first row that applies is the one tried. A null type and
    // extension mean that the picture keeps its own format.
    struct Target {
      bool applies;
      const char* type;
      const char* ext;
    };
    bool done = false;
    if (screen_w != 0 && screen_h != 0) {
      uint32_t w = 0, h = 0;
      GetImageAttributes(path, &w, &h);
      DebugLogF(kTag, "%s Image attributes %u x %u", base.c_str(), w, h);
      // One side over the limit is enough: 640x150 is too large for 176x208. If the size stays 0
      // by 0, no resizing is tried.
      if (w > screen_w || h > screen_h) {
        // A GIF stays a GIF where possible, and a phone without colour gets WBMP early. Otherwise
        // JPEG leads: a large PNG for a colour phone that takes both becomes a JPEG. For colour
        // phones WBMP is the last resort.
        const Target targets[] = {
            {EqualsNoCase(type, "image/gif") && accepted("image/gif"), "image/gif", ".gif"},
            {!colour && accepted("image/vnd.wap.wbmp"), "image/vnd.wap.wbmp", ".wbmp"},
            {accepted("image/jpeg"), "image/jpeg", ".jpg"},
            {accepted("image/gif"), "image/gif", ".gif"},
            {accepted("image/png"), "image/png", ".png"},
            {accepted(type), nullptr, nullptr},
            {accepted("image/vnd.wap.wbmp"), "image/vnd.wap.wbmp", ".wbmp"}};
        for (const Target& t : targets) {
          if (!t.applies) continue;
          new_type = t.type ? t.type : type;
          std::string name = t.ext ? WithExtension(base, t.ext) : base;
          output = temp + unique + name;
          ConvertImage(FirstFrame(path), output, colour, screen_w, screen_h);
          if (platform::StatPath(output).exists) {
            DebugLogF(kTag, "Image %s too large (%ux%u), resized to fit in %ux%u", base.c_str(), w,
                      h, screen_w, screen_h);
            done = true;
          } else {
            // Clearing the name marks the attempt as failed. done stays false, so the step below
            // can still change the format without resizing.
            output.clear();
          }
          break;
        }
      }
    }
    // Also entered for a phone without colour when its type is accepted, so that the picture can
    // be reduced to what it shows.
    if (!done && (!colour || !accepted(type))) {
      const Target targets[] = {
          {!colour && accepted("image/vnd.wap.wbmp"), "image/vnd.wap.wbmp", ".wbmp"},
          {accepted("image/jpeg"), "image/jpeg", ".jpg"},
          {accepted("image/gif"), "image/gif", ".gif"},
          {accepted("image/png"), "image/png", ".png"},
          {accepted("image/vnd.wap.wbmp"), "image/vnd.wap.wbmp", ".wbmp"}};
      for (const Target& t : targets) {
        if (!t.applies) continue;
        new_type = t.type;
        output = temp + unique + WithExtension(base, t.ext);
        ConvertImage(FirstFrame(path), output, colour, 0, 0);
        if (platform::StatPath(output).exists) {
          DebugLogF(kTag, "Image %s content type %s not supported, converted to %s", base.c_str(),
                    type.c_str(), new_type.c_str());
        } else {
          output.clear();
        }
        // Only the first row that applies is tried; a failed conversion does not move on to the
        // next format.
        break;
      }
    }
    // Nothing was converted, either because nothing was needed or because it failed; the original
    // is kept.
    if (output.empty()) return;
  } else if (StartsWithNoCase(type, "audio/")) {
    if (accepted(type)) return;
    // twin is the other name in use for the same format, so switching between the two needs no
    // conversion.
    struct Row {
      const char* type;
      const char* twin;
      bool from_wav;
    } rows[] = {{"audio/wav", "audio/x-wav", true},
                {"audio/x-wav", "audio/wav", true},
                {"audio/amr", "audio/x-amr", false},
                {"audio/x-amr", "audio/amr", false}};
    const Row* row = nullptr;
    for (const Row& r : rows) {
      if (EqualsNoCase(type, r.type)) row = &r;
    }
    if (!row) return;
    if (accepted(row->twin)) {
      DebugLogF(kTag, "Audio file %s content type %s not supported, converted to %s", base.c_str(),
                type.c_str(), row->twin);
      content_type = row->twin;
      return;
    }
    // The first pair holds the targets for a WAV source, the second those for AMR. For
    // "audio/x-wav" and a phone that takes only "audio/amr", the twin fails, the first pair is
    // chosen and its first name becomes the target.
    const char* choices[2][2] = {{"audio/amr", "audio/x-amr"}, {"audio/wav", "audio/x-wav"}};
    const auto& pair = choices[row->from_wav ? 0 : 1];
    const char* target = accepted(pair[0]) ? pair[0] : accepted(pair[1]) ? pair[1] : nullptr;
    if (!target) return;
    output = temp + unique + WithExtension(base, row->from_wav ? ".amr" : ".wav");
    if (row->from_wav) {
      ConvertWAVtoAMR(path, output);
    } else {
      ConvertAMRtoWAV(path, output);
    }
    if (!platform::StatPath(output).exists) return;
    DebugLogF(kTag, "Audio file %s content type %s not supported, converted to %s", base.c_str(),
              type.c_str(), target);
    new_type = target;
  } else {
    // The two calendar names are exchanged without touching the data. Types outside images, audio
    // and calendars are left as they are.
    const char* other = EqualsNoCase(type, "text/x-vCalendar") ? "text/calendar"
                        : EqualsNoCase(type, "text/calendar")  ? "text/x-vCalendar"
                                                               : nullptr;
    if (other && !accepted(type) && accepted(other)) {
      DebugLogF(kTag, "Calendar file %s content type %s not supported, converted to %s",
                base.c_str(), type.c_str(), other);
      content_type = other;
    }
    return;
  }

  platform::UniqueFd converted = OpenDeleteOnClose(output);
  if (!converted.valid()) {
    ::unlink(output.c_str());
    return;
  }
  // Must come before the move below, while file still refers to the original.
  DebugLogF(kTag, "WAP Content file size before conversion:  %u bytes, after conversion:  %u bytes",
            static_cast<uint32_t>(platform::StatFd(file.get()).size),
            static_cast<uint32_t>(platform::StatFd(converted.get()).size));
  // Type and descriptor change together once nothing can fail any more, so the caller never gets a
  // new type with the old data.
  content_type = new_type;
  file = std::move(converted);
}
