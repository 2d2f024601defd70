// Part file names: the checks, the safe form and the free-name search.
#include "mms/mms_file_names.h"

#include <unistd.h>

namespace mms {

namespace {

constexpr std::string_view kInvalidChars = "?*:/\\|";
constexpr size_t kPartNameMax = 200;
constexpr unsigned kUniqueNumbers = 100000;

// F_OK asks for existence alone, so a file that cannot be read still counts as taken.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

void StripQuotes(std::string& text) {
  // One pair goes per round: "<a.jpg>" inside double quotes takes two rounds. A single quote mark
  // alone or an unmatched pair stays as it is.
  while (text.size() >= 2) {
    const char first = text.front();
    const char last = text.back();
    if ((first == '"' && last == '"') || (first == '\'' && last == '\'') ||
        (first == '<' && last == '>')) {
      text = text.substr(1, text.size() - 2);
    } else {
      break;
    }
  }
}

bool IsValidFileName(std::string_view name) {
  return name.find_first_of(kInvalidChars) == std::string_view::npos;
}

void SanitizeFileName(std::string& name) {
  for (char& c : name) {
    if (kInvalidChars.find(c) != std::string_view::npos) c = '-';
  }
}

std::string SafePartFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const unsigned char b = static_cast<unsigned char>(c);
    // b is unsigned, so the bytes of UTF-8 letters, 0x80 and up, are kept.
    if (b < 0x20 || b == 0x7F || c == '/' || c == '\\') continue;
    out += c;
  }
  // Erasing one ".." can join two dots into another; repeat until none is left.
  for (size_t at = out.find(".."); at != std::string::npos; at = out.find("..")) out.erase(at, 2);
  // This follows the loop above because "..." is reduced to "." there.
  if (out == ".") out.clear();
  if (out.size() > kPartNameMax) {
    const size_t dot = out.rfind('.');
    const size_t extension = dot == std::string::npos ? 0 : out.size() - dot;
    // The extension counts with its dot: a 250-byte name ending in ".jpeg" keeps its first 195
    // bytes plus those 5. With no dot, or an extension of 20 bytes or more, the name is simply cut
    // at 200.
    if (extension > 0 && extension < 20) {
      out = out.substr(0, kPartNameMax - extension) + out.substr(dot);
    } else {
      out.resize(kPartNameMax);
    }
  }
  return out;
}

bool MakeUniqueFileName(std::string& path) {
  const size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/pic" becomes "/a.b/pic1", while
  // "/a.b/pic.jpg" becomes "/a.b/pic1.jpg".
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) dot = std::string::npos;
  const std::string base = dot == std::string::npos ? path : path.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
  for (unsigned i = 1; i <= kUniqueNumbers; ++i) {
    std::string candidate = base + std::to_string(i) + extension;
    if (!Exists(candidate)) {
      path = std::move(candidate);
      return true;
    }
  }
  return false;
}

}  // namespace mms
