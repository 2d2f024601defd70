// The user self-service pages and password recovery.
#include "relay/pages/user_pages.h"

#include <mutex>
#include <string>
#include <vector>

#include "http/request_parameters.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_request.h"
#include "relay/pages/page_codes.h"
#include "relay/pages/page_send_limits.h"
#include "relay/pages/page_sms.h"
#include "relay/pages/page_store.h"
#include "relay/pages/page_templates.h"
#include "relay/pages/provisioning.h"
#include "relay/pages/signup_pages.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace relay_pages {
namespace {

using namespace relay_accounts;

// Serves the pages of a logged-in user and, without a login, password recovery. ProcessUserRequest
// has CheckLogin turn the Basic login into a Login, and the page functions take the account's
// number from there instead of from the form. The settings page and the sending of settings both
// build on OperatorsFor, so they see the same operator sections. Recovery puts a code into
// LoginCodes, which CheckLogin accepts beside the password until PostEdit has saved the account.
// Failed logins, codes, recovery limits and the last test numbers are kept between requests.
constexpr std::string_view kFolder = "TOLVEXUSER";
constexpr char kTag[] = "ProcessSignupRequest";
// Values from Operators.ini may be up to 4095 characters long, see OperatorsFor, which the usual
// line limit of 1024 would cut.
constexpr size_t kSettingsLineLimit = 4096;
// Test MMS links of this content server get the phone number, so it can address its answer.
constexpr std::string_view kDemoContentDomain = "mmsdemo.zorvat.net";

// The account behind a request, filled by CheckLogin and to be used only when that returned true.
// The phone is the account's number even if the user logged in with the alias; user_name is the
// name to show.
struct Login {
  std::string phone, user_name;
  UserRecord record;
};

// Holds one number, the last one, without any time limit: for the calls A, A, B, A the answers are
// true, false, true, true. Comparing and replacing happen under one lock, so of two simultaneous
// clicks for one number at most one is new.
class RememberedNumber {
 public:
  bool IsNew(std::string_view phone) {
    std::lock_guard lock(mutex_);
    if (EqualsNoCase(last_, phone)) return false;
    last_ = std::string(phone.substr(0, 250));
    return true;
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

// A static inside the function is built on first use and shared by all requests. SMS and MMS have
// one each, so a test SMS does not block the test MMS of the same number.
RememberedNumber& LastTestSms() {
  static RememberedNumber n;
  return n;
}
RememberedNumber& LastTestMms() {
  static RememberedNumber n;
  return n;
}

// Accepts the phone number or the alias as the name, and the password or a live recovery code as
// the password. On false the 401 has been sent, so the caller must not reply again.
bool CheckLogin(const RelayRequest& req, Login& login) {
  std::string name, password;
  relay::GetBasicAuthorization(req.request, name, password);
  UserRecord rec;
  if (FindUser(name, rec)) {
    UserFields f = FieldsOf(rec);
    login.phone = f.phone;
    login.user_name = f.alias;
  } else {
    // Not a number in the store, so the name is tried as an alias; an unknown one leaves the phone
    // empty, which fails the login below.
    login.phone = FindAliasOwner(name);
    login.user_name = name;
  }
  // The recovery code is tried only when the password does not fit. It must stay live after a
  // match, because a browser sends the same login with each further request.
  bool good = !login.phone.empty() && !password.empty() &&
              (VerifyPassword(login.phone, password) ||
               LoginCodes().Check(login.phone, password, false) == CodeCheck::kRight);
  // Loads the record by the account's number: after a login by alias it has not been read yet. An
  // account that has gone in the meantime fails the login here.
  if (good) good = FindUser(login.phone, login.record);
  if (!good) {
    // A browser's first request usually has no login and just needs the 401, so only a request
    // with a name has to wait.
    if (!name.empty()) DelayFailedLogin(req.peer);
    SendLines(req, {"HTTP/1.0 401 Auth Required",
                    "WWW-Authenticate: Basic realm=\"Tolvex User Settings\"",
                    "Content-Type: text/html", "", "<HTML><BODY>",
                    "Forgot your password?  Click <a href=\"/password\">here</a>.",
                    "</BODY></HTML>"});
    return false;
  }
  ResetFailedLogins(req.peer);
  return true;
}

void AddUserTokens(PageRender& r, std::string_view post) {
  AddSelfServiceTokens(r);
  r.tokens.Add("@@PostURL@@", std::string(post));
  r.tokens.Add("@@QuitURL@@", std::string(post));
}

// The message is not always an error: "SMS Message Submitted" is shown in the same block.
void ShowIndex(const RelayRequest& req, const Login& login, std::string message) {
  PageRender r;
  r.error = std::move(message);
  AddUserTokens(r, "/USER");
  const std::string full_name = FieldsOf(login.record).full_name;
  r.tokens.Add("@@UserName@@", login.user_name);
  r.tokens.Add("@@FullName@@", full_name.empty() ? login.user_name : full_name);
  r.tokens.Add("@@PhoneNumber@@", login.phone);
  r.tokens.Add("@@TestMMSURL@@", GetTestMMSURL());
  SendPage(req, kFolder, "INDEX.HTM", r, kFileNotFound);
}

// One section of Operators.ini. The keys stay in the order they were read, which is also the order
// of the form lines and of the query to the gateway.
struct Operator {
  std::string section;
  std::vector<std::pair<std::string, std::string>> keys;
  // The default stands in for a missing key only; a key that is there with an empty value gives
  // the empty value. Has tells the two cases apart.
  std::string Get(std::string_view key, std::string_view def = "") const {
    for (const auto& [k, v] : keys) {
      if (EqualsNoCase(k, key)) return v;
    }
    return std::string(def);
  }
  bool Has(std::string_view key) const {
    for (const auto& kv : keys) {
      if (EqualsNoCase(kv.first, key)) return true;
    }
    return false;
  }
};

// A value "@@label@@" is shown to the user under the label; anything else is hidden.
bool IsVisible(const std::string& value) {
  // An empty value or a single "@" compares unequal and so counts as hidden. The closing "@@" is
  // not asked for.
  return value.compare(0, 2, "@@") == 0;
}
// Call it only for a value IsVisible accepts, as substr(2) throws on a shorter one. In "@@User
// name@@" the closing mark is at 11, so 11 - 2 = 9 characters are taken, "User name". Without a
// closing mark the rest is the label.
std::string LabelOf(const std::string& value) {
  size_t end = value.find("@@", 2);
  return value.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

// Finds the sections whose name up to the first "-" begins the phone number: "+44-One" and
// "+44-Two" both fit "+447778001210". A section without a dash is passed over, and a missing file
// gives an empty list.
std::vector<Operator> OperatorsFor(std::string_view phone) {
  std::vector<Operator> out;
  const std::string file = ResolvePageFile(kFolder, "Operators.ini");
  if (file.empty()) return out;
  for (const std::string& section : quendal::IniGetSectionNames(file)) {
    size_t dash = section.find('-');
    if (dash == std::string::npos) continue;
    std::string prefix = section.substr(0, dash);
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) <= 0x20) prefix.pop_back();
    // An empty prefix, as in "-One", would begin every number, so it is refused.
    if (prefix.empty() || !StartsWithNoCase(phone, prefix)) continue;
    Operator op;
    op.section = section;
    for (auto& [k, v] : quendal::IniGetSection(file, section)) {
      op.keys.emplace_back(k, v.substr(0, 4095));
    }
    out.push_back(std::move(op));
  }
  return out;
}

// With manual set, the page lists values to be typed into the phone by hand; otherwise it builds
// the form that SendUserOtaSettings evaluates.
void ShowSettings(const RelayRequest& req, const Login& login, bool manual, std::string message) {
  PageRender r;
  r.error = std::move(message);
  r.limit = kSettingsLineLimit;
  AddUserTokens(r, "/USER/PHONE");
  r.tokens.Add("@@UserName@@", login.user_name);
  r.tokens.Add("@@PhoneNumber@@", login.phone);
  r.tokens.Add("@@Password@@", "");
  r.tokens.AddUrl("@@UserNameURL@@", login.user_name);
  r.tokens.AddUrl("@@PhoneNumberURL@@", login.phone);
  r.tokens.AddUrl("@@PasswordURL@@", "");
  std::vector<Operator> ops = OperatorsFor(login.phone);
  if (manual) {
    // An operator without OTA_BEARER counts as GPRS and stays in the list.
    std::erase_if(ops, [](const Operator& op) { return !EqualsNoCase(op.Get("OTA_BEARER", "GPRS"), "GPRS"); });
  }
  // Repeats the template lines between the two list markers for each operator. It refers to local
  // variables of this function, so it must not be kept beyond the SendPage call below.
  r.special = [&](const std::string& line, std::string& out, bool crlf,
                  const std::vector<std::string>& lines, size_t* next) {
    if (FindNoCasePlain(line, "@@BeginOperatorList@@") == std::string::npos) return false;
    std::vector<std::string> block;
    // Advancing *next takes the block away from the renderer, which would otherwise write these
    // lines once more by itself. If the end marker is missing, the block runs to the end of the
    // template.
    while (*next < lines.size()) {
      const std::string& l = lines[(*next)++];
      if (FindNoCasePlain(l, "@@EndOperatorList@@") != std::string::npos) break;
      block.push_back(l);
    }
    auto emit = [&](const std::string& text) {
      out += text;
      if (crlf) out += "\r\n";
    };
    for (const Operator& op : ops) {
      PageTokens t;
      if (manual) {
        auto shown = [&](std::string_view key) {
          // A missing key shows "(blank)", telling the user to leave the field empty.
          return op.Has(key) ? op.Get(key) : std::string("(blank)");
        };
        t.Add("@@OperatorAPN@@", shown("OTA_GPRS_ACCESSPOINTNAME"));
        t.Add("@@OperatorUserName@@", shown("OTA_PPP_AUTHNAME"));
        t.Add("@@OperatorPassword@@", shown("OTA_PPP_AUTHSECRET"));
        t.Add("@@OperatorWAPGW@@", op.Get("OTA_PROXY"));
      } else {
        // The form's block may also use the tokens of the page, such as the phone number; the
        // manual block knows just the operator tokens.
        t = r.tokens;
      }
      t.Add("@@OperatorCountry@@", op.Get("Country"));
      t.Add("@@OperatorName@@", op.Get("Operator"));
      for (const std::string& l : block) {
        const bool hidden = !manual && FindNoCasePlain(l, "@@IncludeOTAHidden@@") != std::string::npos;
        const bool visible = !manual && FindNoCasePlain(l, "@@IncludeOTAVisible@@") != std::string::npos;
        if (!hidden && !visible) {
          emit(ReplacePageTokens(l, t, r.limit));
          continue;
        }
        std::string bare = l;
        const std::string marker = hidden ? "@@IncludeOTAHidden@@" : "@@IncludeOTAVisible@@";
        // Without its marker the line becomes a pattern, written once for each key of the wanted
        // kind.
        bare.erase(FindNoCasePlain(bare, marker), marker.size());
        for (const auto& [key, value] : op.keys) {
          // A key set to "@@User name@@" goes to the visible line with its label, a key set to
          // "GPRS" to the hidden line with its value. Keys of the other kind are skipped.
          if (IsVisible(value) != visible) continue;
          // A fresh copy for each key, so the name and value of one key are not still in the list
          // for the next.
          PageTokens kt = t;
          kt.Add("@@OTANAME@@", key);
          kt.Add("@@OTAVALUE@@", visible ? LabelOf(value) : value);
          emit(ReplacePageTokens(bare, kt, r.limit));
        }
      }
    }
    return true;
  };
  SendPage(req, kFolder, manual ? "PHONESETTINGSMANUAL.HTM" : "PHONESETTINGS.HTM", r, kFileNotFound);
}

// Only the keys of the user's operator sections pass: hidden values as the file has them, shown
// ones as the user typed them, and the user's own number.
void SendUserOtaSettings(const RelayRequest& req, const Login& login) {
  std::string_view target = RequestTarget(req);
  size_t end = 0;
  while (end < target.size() && static_cast<unsigned char>(target[end]) > 0x20) ++end;
  target = target.substr(0, end);
  // Without a query there is nothing to send yet, so the form is shown.
  if (target.find('?') == std::string_view::npos) return ShowSettings(req, login, false, "");
  // A request made of this one line limits GetUrlParameter to the parameters of the URL: there is
  // no body it could fall back to.
  const std::string line = "GET " + std::string(target);
  const std::vector<Operator> ops = OperatorsFor(login.phone);
  // The form a user posts carries its operator's hidden values: that section is the one meant.
  const Operator* chosen = nullptr;
  // Takes the first section whose hidden values all came back unchanged. If two sections differ in
  // a hidden access point "a" and "b", a query with "b" fails the first and picks the second. A
  // section without hidden values fits at once.
  for (const Operator& op : ops) {
    bool all = true;
    for (const auto& [key, value] : op.keys) {
      std::string given;
      if (!IsVisible(value) && (!GetUrlParameter(line, key, given, 1000) || given != value)) {
        all = false;
      }
    }
    if (all) {
      chosen = &op;
      break;
    }
  }
  // No section fits, for instance because the file has changed since the form was shown: the first
  // one for the number is used.
  if (!chosen && !ops.empty()) chosen = &ops.front();
  if (!chosen) {
    return ShowSettings(req, login, false, "No phone settings are defined for your number");
  }
  std::string query = "?";
  for (const auto& [key, value] : chosen->keys) {
    // The number is added from the login at the end; one from the file would put a second
    // PhoneNumber into the query.
    if (EqualsNoCase(key, "PhoneNumber")) continue;
    std::string v = value;
    // A visible key the user's form did not bring is left out, as its value in the file is just
    // the label. A hidden one keeps the file's value.
    if (IsVisible(value) && !GetUrlParameter(line, key, v, 1000)) continue;
    query += UrlEncodeValue(key) + "=" + UrlEncodeValue(v) + "&";
  }
  query += "PhoneNumber=" + UrlEncodeValue(login.phone);
  if (!GatewayGet(query)) {
    return ShowSettings(req, login, false,
                        "Internal Error - Unable to connect to SMS Gateway to send settings");
  }
  PageRender r;
  AddUserTokens(r, "/USER/PHONE");
  SendPage(req, kFolder, "PHONESETTINGSOTA.HTM", r, kFileNotFound);
}

void SendUserTestSms(const RelayRequest& req, const Login& login) {
  // The check also records the number, so reloading the posted form sends nothing again until
  // another number has asked for a test.
  if (!IsNewTestSmsRequest(login.phone)) return ShowIndex(req, login, "Duplicate request ignored");
  std::string text;
  if (!FormValue(req, "TestSMS", text, 1000)) {
    text = "Hello " + login.user_name + ", this is a test message.";
  }
  if (!GatewayGet("?PhoneNumber=" + UrlEncodeValue(login.phone) + "&Text=" + UrlEncodeValue(text))) {
    return ShowIndex(req, login, "Internal Error - Unable to connect to SMS Gateway to send message");
  }
  LogActivity("MMSTestSMS", req.peer, "", login.phone, "", "", 0);
  ShowIndex(req, login, "SMS Message Submitted");
}

void SendUserTestMms(const RelayRequest& req, const Login& login) {
  if (!IsNewTestMmsRequest(login.phone)) return ShowIndex(req, login, "Duplicate request ignored");
  // The setting, never a value of the form: the gateway would fetch whatever it names.
  std::string url = GetTestMMSURL();
  if (url.empty()) return ShowIndex(req, login, "Internal Error - MMSURL not configured");
  if (FindNoCasePlain(url, kDemoContentDomain) != std::string::npos) {
    // The number is encoded here and the "?" written as "%3F", then url as a whole is encoded once
    // more for the query. Decoding that query once therefore leaves "%3Fid=" in the address.
    url += "%3Fid=" + UrlEncodeValue(login.phone);
  }
  if (!GatewayGet("?PhoneNumber=" + UrlEncodeValue(login.phone) + "&MMSURL=" + UrlEncodeValue(url))) {
    return ShowIndex(req, login,
                     "Internal Error - Unable to connect to SMS Gateway to send MMS message");
  }
  LogActivity("MMSTestMMS", req.peer, "", login.phone, "", "", 0);
  ShowIndex(req, login, "MMS Message Submitted");
}

// What the edit page shows again after an error. The old number comes from the login or its
// record, not from the posted form; the passwords are left out on purpose of the type, so they
// must be typed anew.
struct EditForm {
  std::string old_phone, new_phone, alias, full_name, message;
};

void ShowEdit(const RelayRequest& req, const EditForm& f) {
  PageRender r;
  r.error = f.message;
  AddUserTokens(r, "/USER/EDIT");
  r.tokens.Add("@@OldPhoneNumber@@", f.old_phone);
  r.tokens.Add("@@NewPhoneNumber@@", f.new_phone);
  r.tokens.Add("@@Alias@@", f.alias);
  r.tokens.Add("@@Password@@", "");
  r.tokens.Add("@@FullName@@", f.full_name);
  SendPage(req, kFolder, "EDITACCOUNT.HTM", r, kNotFoundEmpty);
}

// Checks the form, then stores the account in one step; until SaveAccount nothing of the account
// is changed. Moving to another number takes two posts: the first, without AuthCode, has a code
// sent to the new number, the second brings it.
void PostEdit(const RelayRequest& req, const Login& login) {
  if (FormButton(req, "EditUserCancel")) return ShowIndex(req, login, "");
  if (!FormButton(req, "SaveUser")) return ShowIndex(req, login, "");
  EditForm f;
  std::string pw1, pw2, code;
  f.old_phone = login.phone;
  FormValue(req, "NewPhoneNumber", f.new_phone);
  FormValue(req, "Alias", f.alias);
  FormValue(req, "Password", pw1);
  FormValue(req, "ConfirmPassword", pw2);
  FormValue(req, "FullName", f.full_name);
  FormValue(req, "AuthCode", code);
  const UserFields stored = FieldsOf(login.record);
  // Shows the form again with what the user typed, so a correction does not start from the stored
  // values.
  auto again = [&](std::string message) {
    f.message = std::move(message);
    ShowEdit(req, f);
  };
  if (f.new_phone.empty() || f.alias.empty()) return again("Phone number and alias names are required");
  if (!EqualsNoCase(pw1, pw2)) return again("Password fields do not match");
  if (f.new_phone.size() >= kUserPhoneWidth || f.alias.size() >= kUserAliasWidth ||
      pw1.size() >= kUserPasswordWidth) {
    return again("Phone number, alias and password may hold at most 50 characters");
  }
  const bool moves = !EqualsNoCase(f.new_phone, login.phone);
  UserRecord other;
  if (moves && FindUser(f.new_phone, other)) return again("Phone number already defined");
  // An unchanged alias needs no search. A changed one may still belong to this number, which is no
  // conflict.
  if (!EqualsNoCase(f.alias, stored.alias)) {
    std::string owner = FindAliasOwner(f.alias);
    if (!owner.empty() && !EqualsNoCase(owner, login.phone)) {
      return again("Alias " + f.alias + " already in use by " + owner);
    }
  }
  // The key below joins both numbers, as in "+1212>+1313", so a code counts for this account and
  // this new number alone; entering a different new number needs a code of its own.
  if (moves) {
    // The new number must prove to be the user's: a code goes there first.
    const std::string key = login.phone + ">" + f.new_phone;
    const std::string asked = "An authorisation code has been sent to " + f.new_phone +
                              ".  Please enter it to change the phone number";
    // A code still live is not sent again: a second click costs no second SMS.
    if (code.empty()) {
      const std::string sent = MakeLetterCode();
      // An empty code skips this line and ends in the error below, so it is neither stored nor
      // sent.
      if (!sent.empty() && !NumberChangeCodes().PutIfNone(key, sent)) return again(asked);
      std::string text = "Your authorization code for " + GetSystemTitle() + " is " + sent;
      if (sent.empty() || !QueueTextSms(req, f.new_phone, text, "PhoneChangeAuth")) {
        // Ended so that the next click can send a new code instead of finding this one live.
        NumberChangeCodes().End(key);
        return again("Internal Error - Unable to send the authorisation code");
      }
      return again(asked);
    }
    if (NumberChangeCodes().Check(key, code, true) != CodeCheck::kRight) {
      return again("Invalid authorisation code.  Please re-enter");
    }
  }
  UserRecord rec = login.record;  // limits, IMSI and version marker stay
  SetText(rec.data(), kUserPhone, kUserPhoneWidth, f.new_phone);
  SetText(rec.data(), kUserAlias, kUserAliasWidth, f.alias);
  SetText(rec.data(), kUserFullName, kUserFullNameWidth, f.full_name);
  // The two fields have been found equal above, so both are empty or both are filled. Empty ones
  // keep the stored password.
  if (!pw1.empty() || !pw2.empty()) SetText(rec.data(), kUserPassword, kUserPasswordWidth, pw1);
  // The old number is passed separately because the record already carries the new one.
  if (!SaveAccount(login.phone, rec)) return again("Unable to save the account; nothing was changed");
  // A recovery code logs in for the steps up to here, and never again once the account is saved.
  LoginCodes().End(login.phone);
  // The location names the number now in the record as the user, so the next login starts from it
  // and not from the old number.
  SendRedirect(req, UserPagesLocation(f.new_phone, RequestHost(req)));
}

// UserOption selects the page or the test message; a missing or unknown option leads back to the
// index.
void PostIndex(const RelayRequest& req, const Login& login) {
  std::string value;
  if (FormButton(req, "UserExit")) {
    if (FormValue(req, "CancelRedirect", value)) return SendRedirect(req, value);
    return ShowIndex(req, login, "");
  }
  FormValue(req, "UserOption", value);
  if (EqualsNoCase(value, "UserEdit")) {
    const UserFields f = FieldsOf(login.record);
    // The stored number fills both the old and the new field, so saving without touching it is not
    // taken for a move.
    return ShowEdit(req, EditForm{f.phone, f.phone, f.alias, f.full_name, ""});
  }
  if (EqualsNoCase(value, "UserPhone")) return ShowSettings(req, login, false, "");
  if (EqualsNoCase(value, "UserTestSMS")) return SendUserTestSms(req, login);
  if (EqualsNoCase(value, "UserTestMMS")) return SendUserTestMms(req, login);
  ShowIndex(req, login, "");
}

// These templates are in the sign-up folder, not in kFolder, and the page needs no login.
void ShowPasswordPage(const RelayRequest& req, std::string_view name, const std::string& phone,
                      std::string message) {
  PageRender r;
  r.error = std::move(message);
  AddSelfServiceTokens(r);
  r.tokens.Add("@@PostURL@@", "/PASSWORD");
  r.tokens.Add("@@QuitURL@@", "/PASSWORD");
  r.tokens.Add("@@PhoneNumber@@", phone);
  SendPage(req, "TOLVEXSIGNUP", name, r, kFileNotFound);
}

}  // namespace

// Asking changes the answer: a second call with the same number gives false, so call it once per
// request. The same holds for IsNewTestMmsRequest.
bool IsNewTestSmsRequest(std::string_view phone) {
  return LastTestSms().IsNew(phone);
}

bool IsNewTestMmsRequest(std::string_view phone) {
  return LastTestMms().IsNew(phone);
}

// The login comes before any choice of page, so the static files of the folder need it too.
void ProcessUserRequest(RelayRequest& req) {
  Login login;
  if (!CheckLogin(req, login)) return;
  // Compared without a blank at the end, because the form's values follow as a query. The other
  // paths end in a blank and match only as a whole.
  if (TargetIs(req, "/USER/PHONE/OTA")) return SendUserOtaSettings(req, login);
  if (TargetIs(req, "/USER/EDIT ")) {
    if (req.post) return PostEdit(req, login);
    // The edit form is opened by UserOption on the index page; fetching its address directly shows
    // the index.
    return ShowIndex(req, login, "");
  }
  if (TargetIs(req, "/USER/PHONE/MANUAL ")) return ShowSettings(req, login, true, "");
  if (TargetIs(req, "/USER/PHONE ")) {
    if (req.post && !FormButton(req, "UserPhoneExit")) return ShowSettings(req, login, false, "");
    if (req.post) return ShowIndex(req, login, "");
    return ShowSettings(req, login, false, "");
  }
  if (TargetIs(req, "/USER ") || TargetIs(req, "/USER/ ")) {
    if (req.post) return PostIndex(req, login);
    return ShowIndex(req, login, "");
  }
  SendStaticFile(req, kFolder, kTag);
}

// Sends a login code by SMS to a number that has an account. The limits are taken in order, the
// address before the store is asked and the number once it is known to exist; any other request
// ends with the plain form or the cancel redirect.
void ProcessPasswordRequest(RelayRequest& req) {
  std::string phone, value;
  FormValue(req, "PhoneNumber", phone);
  if (FormButton(req, "RecoverPassword") && !phone.empty()) {
    const RecoveryLimits limits = ReadRecoveryLimits();
    std::chrono::steady_clock::time_point next;
    // Meant to be called right after a refused Take, which has set next to the time shown in the
    // message.
    auto limited = [&] {
      DebugLogF("ProcessPasswordRequest", "Recovery limit reached for a request from %s",
                req.peer.c_str());
      return ShowPasswordPage(req, "PASSWORD.HTM", phone,
                              "Too many password recovery requests.  Please try again after " +
                                  LocalTimeAfter(next));
    };
    // Every try counts for its address, so unknown numbers cannot be probed without limit.
    if (!RecoveryByAddress().Take(req.peer, limits.per_address, &next)) return limited();
    UserRecord rec;
    if (!FindUser(phone, rec)) {
      return ShowPasswordPage(req, "PASSWORD.HTM", phone, "Phone number not defined to system");
    }
    const UserFields f = FieldsOf(rec);
    // Counts under the number as stored, not as typed, so other spellings that find the same
    // record share one limit. The code is filed under it as well, where CheckLogin looks.
    if (!RecoveryByNumber().Take(f.phone, limits.per_number, &next)) return limited();
    // The store keeps no password to send: a code logs in instead, until the account is saved.
    const std::string code = MakeLoginCode();
    std::string text = TolvexIniGetProfileString("TOLVEX", "SMSPasswordTemplate", "", 1024);
    if (text.empty()) {
      text = "@@SystemTitle@@ Login -- Username: @@UserName@@  Password: @@Password@@";
    }
    ReplaceToken(text, "@@SystemTitle@@", GetSystemTitle(), 1024);
    ReplaceToken(text, "@@UserName@@", f.alias, 1024);
    ReplaceToken(text, "@@Password@@", code, 1024);
    // Stored before the SMS goes out, so the code already counts when it reaches the phone.
    if (!code.empty()) LoginCodes().Put(f.phone, code);
    if (code.empty() ||
        !GatewayGetQuiet("?PhoneNumber=" + UrlEncodeValue(f.phone) + "&Text=" + UrlEncodeValue(text))) {
      // The user never got this code, so it must not stay a valid login. The try still counts for
      // the address; only the number gets its try back.
      LoginCodes().End(f.phone);
      RecoveryByNumber().Refund(f.phone);  // no SMS went to the phone
      return ShowPasswordPage(req, "PASSWORD.HTM", phone,
                              "Internal Error - Unable to connect to SMS Gateway to send message");
    }
    return ShowPasswordPage(req, "PASSWORDSENT.HTM", phone, "");
  }
  if (FormButton(req, "RecoverPasswordCancel") && FormValue(req, "CancelRedirect", value)) {
    return SendRedirect(req, value);
  }
  ShowPasswordPage(req, "PASSWORD.HTM", phone, "");
}

}  // namespace relay_pages
