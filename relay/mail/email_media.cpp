/*
 * Turns the WAV and BMP files of a mail into AMR and JPEG and adapts the SMIL text that refers to
 * them. ConvertEmailMediaPart handles one part file and hands the new name and type back through
 * its arguments; the caller notes which conversions took place and passes that as the flags of
 * FixSmilMediaReferences. Both swap the extension, so a reference to "a.wav" meets the file
 * "a.amr". No state is kept between calls.
 */
#include "relay/mail/email_media.h"

#include <cstdio>

#include "platform/file_io.h"
#include "queue/queue_file.h"
#include "relay/adapt/media_converters.h"
#include "text/content_converters.h"
#include "text/text_compare.h"

namespace {

// The name with its extension (from the last ".") replaced by ext, or ext appended.
std::string WithExtension(const std::string& name, const char* ext) {
  // "a.b.wav" with ".amr" gives "a.b.amr"; "sound" gives "sound.amr".
  const size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ext;
}

bool IsFile(const std::string& path) {
  const platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir;
}

// Every from in text[start, stop) replaced by to (both of one length), without regard to case.
bool ReplaceInRange(std::string& text, size_t start, size_t stop, std::string_view from,
                    std::string_view to) {
  bool changed = false;
  size_t at = start;
  // A hit that would end past stop ends the loop. stop stays right after a replacement because
  // both strings have one length; a longer one would push the tag's end beyond it.
  while ((at = FindNoCasePlain(text, from, at)) != std::string::npos && at + from.size() <= stop) {
    text.replace(at, from.size(), to);
    at += to.size();
    changed = true;
  }
  return changed;
}

bool FixReferences(std::string& smil, std::string_view from, std::string_view to) {
  bool changed = false;
  size_t at = 0;
  while ((at = FindNoCasePlain(smil, "src", at)) != std::string::npos) {
    size_t p = at + 3;
    // The search position moves past this "src" before the checks, so a "src" without "=" is left
    // behind and not found again.
    at = p;
    while (p < smil.size() && (smil[p] == ' ' || smil[p] == '\t')) ++p;
    if (p >= smil.size() || smil[p] != '=') continue;
    ++p;
    while (p < smil.size() && (smil[p] == ' ' || smil[p] == '\t')) ++p;
    size_t stop = smil.find('>', p);
    // A tag that is not closed reaches to the end of the text.
    if (stop == std::string::npos) stop = smil.size();
    if (ReplaceInRange(smil, p, stop, from, to)) changed = true;
    at = stop;
  }
  return changed;
}

}  // namespace

bool ConvertEmailMediaPart(const std::string& dir, std::string& name, std::string& type, bool wav,
                           bool bmp, const std::set<std::string>& used) {
  const bool is_wav = wav && (EqualsNoCase(type, "audio/wav") || EqualsNoCase(type, "audio/x-wav"));
  const bool is_bmp = !is_wav && bmp && EqualsNoCase(type, "image/bmp");
  if (!is_wav && !is_bmp) return false;
  const char* ext = is_wav ? ".amr" : ".jpg";
  std::string result = WithExtension(name, ext);
  // result equals name when, say, "x.amr" is declared audio/wav: the converter would read and
  // write the same file, so a fresh name is taken.
  if (used.count(result) || result == name) {
    char unique[16];
    std::snprintf(unique, sizeof unique, "%08X", GetNextUniqueId());
    result = std::string(unique) + ext;
  }
  const std::string source = dir + name;
  const std::string target = dir + result;
  if (is_wav) {
    ConvertWAVtoAMR(source, target);
  } else {
    ConvertImage(source, target, true, 0, 0);
  }
  // The target's existence is the test of success. Without it name and type keep their values and
  // the caller goes on with the source file.
  if (!IsFile(target)) return false;
  name = result;
  type = is_wav ? "audio/amr" : "image/jpeg";
  return true;
}

bool FixSmilMediaReferences(std::string& smil, bool wav, bool bmp) {
  bool changed = false;
  if (wav && FixReferences(smil, ".wav", ".amr")) changed = true;
  if (bmp && FixReferences(smil, ".bmp", ".jpg")) changed = true;
  return changed;
}
