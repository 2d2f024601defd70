// Distribution lists and the address book: the files, the import format and the pages.
#include "gateway/web/distribution_list_pages.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/common/kept_files.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/value_rules.h"

namespace {

// Edits small text files, one per distribution list plus one address book, and answers with a page
// showing the result. Each handler takes the edit lock, reads its fields, loads a file into a
// vector of lines, changes the vector and writes the whole file back. Paths come from the account
// and the list name; an empty path means the name was refused, and the load, save and delete
// helpers accept it as a file that is not there. The numbered stages run in order: one that sends
// an answer returns, the others fall through to the page at the end, which reads the files again.
// Saving and deleting also drop the kept copy that submissions use.
constexpr char kTag[] = "ProcessDistributionList";
constexpr size_t kMaxField = 100;
constexpr size_t kMaxListed = 100000;
// Lies in the same folder as the lists. The scan for "*.TXT" does not pick it up, and no list name
// can reach it because ListPath appends ".TXT".
constexpr char kAddressBook[] = "ADDRESS.LST";

// Edits of one list or of the address book must not interleave: every request of these pages
// works under one lock (they are short and rare).
std::mutex& EditLock() {
  // Not recursive: the two request handlers take it, so a helper called from them must not lock it
  // again.
  static std::mutex lock;
  return lock;
}

using Lines = std::vector<std::string>;

// The folder of the request's account, ending in "/"; empty when the account name could
// leave the DLists folder.
std::string ListDirectory(const WebRequest& r) {
  // Without an account the shared set lies directly in DLists/; account "anna" gives DLists/anna/.
  // Callers must test for an empty result before appending a file name, or they would get a path
  // relative to the working directory.
  std::string dir = GetProgramDataDirectory() + "DLists/";
  if (r.account.empty()) return dir;
  if (!IsSafeDirectoryName(r.account)) return {};
  return dir + r.account + "/";
}

// The file of a list; empty for a name that could name anything outside the folder.
std::string ListPath(const WebRequest& r, std::string_view name) {
  std::string dir = ListDirectory(r);
  if (dir.empty() || name.empty() || name.find(':') != std::string_view::npos ||
      !IsSafeDirectoryName(name)) {
    return {};
  }
  return dir + std::string(name) + ".TXT";
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir;
}

// The non-empty lines of a list file (a UTF-8 byte-order mark skipped); false when missing.
bool LoadLines(const std::string& path, Lines& lines) {
  // Cleared before anything can fail, so false leaves an empty vector. Import and add rely on this
  // to start a new list from a missing file. A file without entries gives true and an empty
  // vector.
  lines.clear();
  std::string text;
  if (path.empty() || !platform::ReadWholeFile(path, text, size_t{64} << 20)) return false;
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed runs to the end of the text; pos then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return true;
}

bool SaveLines(const std::string& path, const Lines& lines) {
  if (path.empty()) return false;
  std::string text;
  // An empty vector gives an empty text, which is how a new list without members is stored.
  for (const std::string& line : lines) text += line + "\r\n";
  // An account's folder may not exist before its first save.
  platform::MakeDirectories(platform::DirectoryOf(path));
  int error = 0;
  const bool written = platform::WriteWholeFile(path, text, {}, &error);
  // Submissions keep list files: the next one reads this change at once.
  kept_files::ForgetKeptFile(path);
  // The kept copy is dropped before this test, so after a failed write too the next submission
  // goes back to the file.
  if (!written) {
    DebugLogF(kTag, "Error %d writing %s", error, path.c_str());
    return false;
  }
  return true;
}

std::string FirstWord(std::string line) {
  CutAtBlank(line);
  return line;
}

// Index of the entry of number, or npos.
size_t FindEntry(const Lines& lines, std::string_view number) {
  // The number alone is the key: "123 - Anna" matches "123" whatever the name. With duplicates in
  // the file the first one counts, and RemoveEntry takes out just that one.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (EqualsNoCase(FirstWord(lines[i]), number)) return i;
  }
  return std::string::npos;
}

bool RemoveEntry(Lines& lines, std::string_view number) {
  size_t i = FindEntry(lines, number);
  if (i == std::string::npos) return false;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

std::string EntryText(const std::string& number, const std::string& name) {
  return name.empty() ? number : number + " - " + name;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Import data: one "number[ - name]" entry per line, the number also ended by "," or ";".
std::vector<std::pair<std::string, std::string>> ParseImport(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t i = 0;
  const size_t n = data.size();
  // The end of the data counts as a line end, so the loops guarded by this test cannot read past
  // it.
  auto line_end = [&](size_t k) { return k >= n || data[k] == '\r' || data[k] == '\n'; };
  while (i < n) {
    while (i < n && static_cast<unsigned char>(data[i]) <= 0x20) ++i;
    if (i >= n) break;
    size_t start = i;
    while (!line_end(i) && !IsBlank(data[i]) && data[i] != ',' && data[i] != ';') ++i;
    // The number is clipped to 100 characters, but i already stands behind all of it, so the rest
    // is not mistaken for the name.
    std::string number(data.substr(start, std::min(i - start, kMaxField)));
    while (!line_end(i) && IsBlank(data[i])) ++i;
    // One separator is consumed. "123 - Anna", "123,Anna" and "123 Anna" all give "123" and
    // "Anna", while "123 -- Anna" gives the name "- Anna". A "-" inside the number, as in
    // "555-123", does not end it.
    if (!line_end(i) && (data[i] == '-' || data[i] == ',' || data[i] == ';')) ++i;
    while (!line_end(i) && IsBlank(data[i])) ++i;
    start = i;
    while (!line_end(i)) ++i;
    std::string name(data.substr(start, std::min(i - start, kMaxField)));
    TrimTrailingBlanks(name);
    NormalisePhoneNumber(number, nullptr);
    // A line whose number has nothing left after normalising is dropped, name included.
    if (!number.empty()) items.emplace_back(std::move(number), std::move(name));
  }
  return items;
}

// A field of the request: at most 100 characters, trailing blanks removed (and leading ones
// when asked).
std::string Field(const WebRequest& r, std::string_view name, bool trim_leading = false,
                  size_t limit = kMaxField) {
  std::string value;
  GetUrlParameter(r.request, name, value, limit + 1);
  TrimTrailingBlanks(value);
  if (trim_leading) {
    size_t k = 0;
    while (k < value.size() && IsBlank(value[k])) ++k;
    value.erase(0, k);
  }
  return value;
}

std::string PageHeader(const WebRequest& r, std::string_view type) {
  // There is no Content-Length: the end of the body is the close of the connection, which is why
  // both handlers clear keep_alive. The past expiry date and no-cache make the browser ask again
  // after an edit.
  return std::string(HttpVersionText(r)) +
         " 200 OK\r\nConnection: close\r\nContent-Type: " + std::string(type) +
         "\r\nExpires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: " + "no-cache\r\n\r\n";
}

void Send(WebRequest& r, const std::string& bytes) {
  // The answers of both handlers go out through here, which keeps the answered flag in step with
  // what was sent.
  SendData(r.sock, r.session, bytes);
  r.answered = true;
}

// Answers with a template of the HTML folder; false (unanswered) when it cannot be opened.
bool SendTemplate(WebRequest& r, std::string_view name, const PageFill& fill) {
  // The page is filled completely before the first byte is sent, so after false the caller can
  // still answer with another page or a 404.
  std::string body;
  std::string path = GetRealProgramDirectory() + "HTML/" + std::string(name);
  if (!FillPageTemplate(path, fill, body)) {
    DebugLogF(kTag, "Not found:  %s", path.c_str());
    return false;
  }
  Send(r, PageHeader(r, "text/html") + body);
  return true;
}

void SendPlainLines(WebRequest& r, const std::string& first, const Lines& lines) {
  std::string out = PageHeader(r, "text/plain") + first + "\r\n";
  for (const std::string& line : lines) out += line + "\r\n";
  Send(r, out);
}

void SendPageNotFound(WebRequest& r) {
  Send(r, std::string(HttpVersionText(r)) +
              " 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// The names of the lists of the folder, in directory order.
Lines ListNames(const WebRequest& r) {
  Lines names;
  std::string dir = ListDirectory(r);
  if (dir.empty()) return names;
  // The platform function walks the folder; the unqualified ListDirectory above just builds its
  // path.
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.TXT")) {
    if (e.is_dir || e.name == "." || names.size() >= kMaxListed) continue;
    // The pattern guarantees the four characters of ".TXT" that are cut off: "staff.TXT" is listed
    // as "staff".
    names.push_back(e.name.substr(0, e.name.size() - 4));
  }
  return names;
}

PageList ListOf(std::string token, const Lines& values) {
  PageList list{token, {}};
  for (const std::string& value : values) {
    if (list.items.size() >= kMaxListed) break;
    // The token names both the list and the placeholder that the value of each item fills.
    list.items.push_back({{{token, value}}, false});
  }
  return list;
}

Lines SortedAddressBook(const WebRequest& r) {
  Lines lines;
  std::string dir = ListDirectory(r);
  if (!dir.empty()) LoadLines(dir + kAddressBook, lines);
  // Sorts a copy for display; the file keeps its own order. Entries that compare equal stay in
  // file order.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return CompareByNamePart(a, b) < 0;
  });
  return lines;
}

void DeleteFileIfThere(const std::string& path) {
  if (path.empty()) return;
  // A file that is already gone counts as deleted, so replacing a list that does not exist yet
  // logs nothing.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    DebugLogF(kTag, "Error %d deleting %s", errno, path.c_str());
  }
  kept_files::ForgetKeptFile(path);
}

}  // namespace

void ProcessDistributionListRequest(WebRequest& r) {
  r.keep_alive = false;
  // Held until the return, so the load, the change, the save and the page built from them belong
  // together. The send happens under the lock as well.
  std::lock_guard<std::mutex> guard(EditLock());
  const std::string name = Field(r, "DListName", true);
  const std::string action = Field(r, "DListAction");
  std::string member_action = Field(r, "DListMemberAction");
  std::string member = Field(r, "DListMember", true);
  // Needs the leading blanks already trimmed: " 123" would otherwise be cut to nothing.
  CutAtBlank(member);
  const std::string member_name = Field(r, "DListMemberName");
  const std::string path = ListPath(r, name);
  Lines lines;

  // 1. Import.
  if (!name.empty() && EqualsNoCase(action, "Import")) {
    // Keeps a member action in the same request from running in stage 3, which then just shows the
    // imported list.
    member_action.clear();
    std::string data;
    // The data is part of the request, so a bound above the request's size does not cut it.
    GetUrlParameter(r.request, "DListImportData", data, r.request.size() + 1024);
    if (!data.empty()) {
      if (!path.empty()) {
        std::string replace;
        GetUrlParameter(r.request, "DListImportReplace", replace, 16);
        // With the file deleted, the load below fails and leaves lines empty, so the import starts
        // from nothing.
        if (IsYes(replace)) DeleteFileIfThere(path);
        LoadLines(path, lines);
        bool added = false;
        for (const auto& [number, entry_name] : ParseImport(data)) {
          // An entry already in the list wins: with "1 - A" stored, importing "1 - B" keeps A. The
          // same test drops repeats within the data. The address book import works the other way
          // round.
          if (FindEntry(lines, number) != std::string::npos) continue;
          lines.push_back(EntryText(number, entry_name));
          added = true;
        }
        // An import without a usable or new entry still creates a missing list, but does not
        // rewrite one that is there.
        if (added || !FileExists(path)) SaveLines(path, lines);
      }
    } else {
      PageFill fill;
      fill.values = {{"@@DListName@@", name}};
      // No data yet: show the import form. If its template cannot be opened, the request goes on
      // to the list's own page.
      if (SendTemplate(r, "DList Import.htm", fill)) return;
    }
  }
  // 2. List.
  if (EqualsNoCase(action, "List")) {
    if (!name.empty()) {
      // A refused name has an empty path and is reported as not found, like a missing list.
      if (LoadLines(path, lines)) {
        SendPlainLines(r, "OK : " + name, lines);
      } else {
        SendPlainLines(r, "ERROR : " + name + " not found", {});
      }
    } else {
      Lines names = ListNames(r);
      std::string out = PageHeader(r, "text/plain");
      for (const std::string& n : names) out += n + "\r\n";
      Send(r, out);
    }
    return;
  }
  // 3. One list.
  if (!name.empty()) {
    if (EqualsNoCase(action, "Delete")) {
      DeleteFileIfThere(path);
    } else {
      if (EqualsNoCase(action, "Add")) {
        // Creates an empty list; an existing one is left as it is.
        if (!path.empty() && !FileExists(path)) SaveLines(path, {});
      } else if (EqualsNoCase(member_action, "Add") && !member.empty() && !path.empty()) {
        // The result is ignored on purpose of the flow: a missing list starts empty and is created
        // by saving its first member.
        LoadLines(path, lines);
        if (FindEntry(lines, member) == std::string::npos) {
          lines.push_back(EntryText(member, member_name));
          SaveLines(path, lines);
        }
        // A named member also goes into the address book, even when the list had the number
        // already. A number known there keeps its old name.
        if (!member_name.empty()) {
          const std::string book = ListDirectory(r) + kAddressBook;
          Lines entries;
          LoadLines(book, entries);
          if (FindEntry(entries, member) == std::string::npos) {
            entries.push_back(EntryText(member, member_name));
            SaveLines(book, entries);
          }
        }
      } else if (EqualsNoCase(member_action, "Delete") && !member.empty() &&
                 LoadLines(path, lines)) {
        if (RemoveEntry(lines, member)) {
          // Taking out the last member deletes the list, so the load below fails and the index is
          // shown.
          if (lines.empty()) {
            DeleteFileIfThere(path);
          } else {
            SaveLines(path, lines);
          }
        }
      }
      // Reads the file again, so the page shows what was really saved. A plain request to view a
      // list arrives here with no action done.
      if (LoadLines(path, lines)) {
        PageFill fill;
        fill.values = {{"@@DListName@@", name}};
        fill.lists.push_back(ListOf("@@DListMembers@@", lines));
        fill.lists.push_back(ListOf("@@AddrBookMembers@@", SortedAddressBook(r)));
        if (SendTemplate(r, "DList Members.htm", fill)) return;
      }
    }
  }
  // 4. The index.
  PageFill fill;
  // Reached without a list name, after a delete, for a list that does not exist and when the
  // members template cannot be opened.
  fill.lists.push_back(ListOf("@@DListIndex@@", ListNames(r)));
  if (SendTemplate(r, "DList Index.htm", fill)) return;
  SendPageNotFound(r);
}

void ProcessAddressBookRequest(WebRequest& r) {
  r.keep_alive = false;
  std::lock_guard<std::mutex> guard(EditLock());
  const std::string dir = ListDirectory(r);
  // Stays empty for a refused account instead of becoming a bare "ADDRESS.LST".
  const std::string book = dir.empty() ? std::string() : dir + kAddressBook;
  std::string member;
  // Not read with Field: a delete can name many entries, separated by commas, and would be cut at
  // 100 characters.
  GetUrlParameter(r.request, "AddrBookMember", member, r.request.size() + 1024);
  TrimTrailingBlanks(member);
  const std::string member_name = Field(r, "AddrBookMemberName");
  std::string member_action = Field(r, "AddrBookMemberAction");
  const std::string action = Field(r, "AddrBookAction");
  Lines lines;

  // 1. Import.
  if (EqualsNoCase(action, "Import")) {
    member_action.clear();
    std::string data;
    GetUrlParameter(r.request, "AddrBookImportData", data, r.request.size() + 1024);
    if (!data.empty()) {
      if (!book.empty()) {
        std::string replace;
        GetUrlParameter(r.request, "AddrBookImportReplace", replace, 16);
        if (IsYes(replace)) DeleteFileIfThere(book);
        LoadLines(book, lines);
        for (const auto& [number, entry_name] : ParseImport(data)) {
          // The imported entry wins: an old one with this number goes and the new one is appended,
          // so of repeats in the data the last remains.
          RemoveEntry(lines, number);
          lines.push_back(EntryText(number, entry_name));
        }
        SaveLines(book, lines);
      }
    } else if (SendTemplate(r, "Address Book Import.htm", {})) {
      return;
    }
  }
  // 2. List.
  if (EqualsNoCase(member_action, "List")) {
    if (LoadLines(book, lines)) {
      SendPlainLines(r, std::string("OK : ") + kAddressBook, lines);
    } else {
      SendPlainLines(r, std::string("ERROR : ") + kAddressBook + " not found", {});
    }
    return;
  }
  // 3. Add one entry.
  if (EqualsNoCase(member_action, "Add") && !member.empty() && !book.empty()) {
    std::string number = member;
    CutAtBlank(number);
    if (number.size() > kMaxField) number.resize(kMaxField);
    LoadLines(book, lines);
    RemoveEntry(lines, number);
    lines.push_back(EntryText(number, member_name));
    SaveLines(book, lines);
  }
  // 4. Delete entries and lists.
  if (EqualsNoCase(member_action, "Delete") && !member.empty() && !book.empty()) {
    // A missing book does not end the delete, as the items may also name distribution lists.
    bool have_book = LoadLines(book, lines);
    bool changed = false;
    size_t pos = 0;
    while (pos <= member.size()) {
      size_t comma = member.find(',', pos);
      if (comma == std::string::npos) comma = member.size();
      std::string item = member.substr(pos, comma - pos);
      pos = comma + 1;
      size_t k = 0;
      while (k < item.size() && IsBlank(item[k])) ++k;
      item.erase(0, k);
      // Must be tested before the cut at the blank, which removes the "[DList]" mark. "#staff
      // [DList]" is recognised here, cut to "#staff", and deletes staff.TXT.
      bool is_list = !item.empty() && item[0] == '#' && item.find("[DList]") != std::string::npos;
      CutAtBlank(item);
      // pos has already moved on, so skipping an empty item, as in "1,,2", cannot stall the loop.
      if (item.empty()) continue;
      if (is_list) {
        DeleteFileIfThere(ListPath(r, std::string_view(item).substr(1)));
      } else if (have_book && RemoveEntry(lines, item)) {
        changed = true;
      }
    }
    // A book left without entries is deleted rather than saved empty. Without have_book, lines
    // would be empty merely because nothing was loaded.
    if (have_book && lines.empty()) {
      DeleteFileIfThere(book);
    } else if (changed) {
      SaveLines(book, lines);
    }
  }
  // 5. The address book page.
  Lines members;
  for (std::string& name : ListNames(r)) members.push_back(std::move(name));
  std::stable_sort(members.begin(), members.end(), [](const std::string& a, const std::string& b) {
    return CompareNamesNoCase(a, b) < 0;
  });
  // Added after sorting, so the names are compared without it. This is the form the delete stage
  // recognises when the page sends an item back. The lists come first, then the entries sorted by
  // name.
  for (std::string& m : members) m = "#" + m + " [DList]";
  for (std::string& entry : SortedAddressBook(r)) members.push_back(std::move(entry));
  PageFill fill;
  fill.lists.push_back(ListOf("@@AddrBookMembers@@", members));
  if (SendTemplate(r, "Address Book.htm", fill)) return;
  SendPageNotFound(r);
}
