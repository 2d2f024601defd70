// Sign-up: a phone owner proves to receive SMS at the number with a code, then opens the account.
#include "relay/pages/signup_pages.h"

#include <cctype>

#include "quendal/ini_access.h"
#include "http/request_parameters.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_headers.h"
#include "relay/core/relay_logs.h"
#include "relay/pages/page_codes.h"
#include "relay/pages/page_sms.h"
#include "relay/pages/page_store.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace relay_pages {
namespace {

using namespace relay_accounts;

// Leads a phone owner through the number, the code and the account fields to a new account.
// ProcessSignupRequest picks the step by the target: a post runs the step's handler, anything else
// shows the empty first page. No step keeps a session; the number and the code travel in the forms
// and are checked again where they matter. PostIndex has the code sent, PostAuthCode and
// PostAccount check it, and PostAccount ends it once the account is stored. The helpers at the end
// also serve the user and password pages.
constexpr std::string_view kFolder = "TOLVEXSIGNUP";
constexpr char kTag[] = "ProcessSignupRequest";
constexpr char kInvalidFormat[] =
    "Invalid format for phone number, please use international format "
    "(+CountryCodePhoneNumber).  Examples:  USA - +12125551210,  UK - +447778001210";
constexpr char kInvalidCode[] = "Invalid authorisation code.  Please re-enter";

// What one page shows and its form brings back. PostIndex and PostAccount also use message as
// their verdict: when it is not empty, the input was refused and the same page is shown again.
struct SignupPage {
  std::string phone, code, alias, full_name, message;
};

// The address in post serves for posting and for quitting, so PostIndex, PostAuthCode and
// PostAccount tell the two apart by the SignUpCancel button.
void Show(const RelayRequest& req, std::string_view name, std::string_view post,
          const SignupPage& p, bool account_tokens) {
  PageRender r;
  r.error = p.message;
  AddSelfServiceTokens(r);
  r.tokens.Add("@@PostURL@@", std::string(post));
  r.tokens.Add("@@QuitURL@@", std::string(post));
  r.tokens.Add("@@PhoneNumber@@", p.phone);
  if (account_tokens) {
    // PostAccount checks the code again, so the account page has to be given it.
    r.tokens.Add("@@AuthCode@@", p.code);
    r.tokens.Add("@@EMailAlias@@", p.alias);
    r.tokens.Add("@@FullName@@", p.full_name);
    // A typed password is not sent back in the page; after an error it has to be entered again.
    r.tokens.Add("@@Password@@", "");
  }
  SendPage(req, kFolder, name, r, kFileNotFound);
}

// The path given here must be the one in kSteps whose handler reads this page's form, "/SIGNUP"
// for PostIndex. The same holds for the Show functions below.
void ShowIndex(const RelayRequest& req, const SignupPage& p) {
  Show(req, "INDEX.HTM", "/SIGNUP", p, false);
}
void ShowAuthCode(const RelayRequest& req, const SignupPage& p) {
  Show(req, "AUTHCODE.HTM", "/SIGNUP/AUTHCODE", p, false);
}
void ShowAccount(const RelayRequest& req, const SignupPage& p) {
  Show(req, "ACCOUNT.HTM", "/SIGNUP/ACCOUNT", p, true);
}
void ShowSuccess(const RelayRequest& req, const SignupPage& p) {
  Show(req, "SUCCESS.HTM", "/SIGNUP/SUCCESS", p, true);
}

// "+12125551210" passes; "+0044", "+1 212" and a lone "+" do not. The size test comes first so
// that the first two characters exist. The upper length is left to the caller.
bool IsInternational(std::string_view phone) {
  if (phone.size() < 2 || phone[0] != '+' || phone[1] == '0') return false;
  for (size_t i = 1; i < phone.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(phone[i]))) return false;
  }
  return true;
}

// Sends a new code unless one for the number is still live: a reload or a second click sends
// no second SMS.
void SendSignupAuthCode(const RelayRequest& req, const std::string& phone, std::string text) {
  // Without the token the SMS would carry no code, so nothing is sent and no code is stored.
  if (FindNoCasePlain(text, "@@AUTHCODE@@") == std::string::npos) return;
  const std::string code = MakeLetterCode();
  // Taken before the SMS is written, so two requests at once send one code between them.
  if (code.empty() || !SignupCodes().PutIfNone(phone, code)) return;
  ReplaceToken(text, "@@AUTHCODE@@", code, 1024);
  // A code whose SMS could not be queued is ended; left live, it would make PutIfNone hold back
  // the SMS of the next try.
  if (!QueueTextSms(req, phone, text, "SignUpAuth")) SignupCodes().End(phone);
}

void PostIndex(const RelayRequest& req) {
  SignupPage p;
  std::string cancel;
  if (FormButton(req, "SignUpCancel")) {
    if (FormValue(req, "CancelRedirect", cancel)) return SendRedirect(req, cancel);
    return ShowIndex(req, p);
  }
  FormValue(req, "PhoneNumber", p.phone, 1000);
  UserRecord rec;
  if (p.phone.empty()) {
    p.message = "Please enter your phone number";
  } else if (!IsInternational(p.phone) || p.phone.size() >= kUserPhoneWidth) {
    p.message = kInvalidFormat;
  } else if (FindUser(p.phone, rec)) {
    p.message = "Phone number is already registered to this system";
  }
  // The tests above form one chain, so the message is that of the first one failing, and the store
  // is asked only about a number of the right form.
  if (!p.message.empty()) return ShowIndex(req, p);
  std::string text = TolvexIniGetProfileString("TOLVEX", "SMSAuthCodeTemplate", "", 1024);
  if (text.empty()) text = "Your authorization code for @@SystemTitle@@ sign-up is @@AUTHCODE@@";
  ReplaceToken(text, "@@SystemTitle@@", GetSystemTitle(), 1024);
  // The code page follows also when an earlier code is still live and no new SMS goes out: the
  // user can enter that earlier code.
  SendSignupAuthCode(req, p.phone, text);
  ShowAuthCode(req, p);
}

void PostAuthCode(const RelayRequest& req) {
  SignupPage p;
  FormValue(req, "PhoneNumber", p.phone);
  if (FormButton(req, "SignUpCancel")) return ShowIndex(req, p);
  if (!FormValue(req, "AuthCode", p.code)) {
    p.message = "Please enter your authorisation code";
    return ShowAuthCode(req, p);
  }
  // This check has to leave the code live, because PostAccount checks the same one again.
  if (SignupCodes().Check(p.phone, p.code, false) != CodeCheck::kRight) {
    p.message = kInvalidCode;
    p.code.clear();
    return ShowAuthCode(req, p);
  }
  ShowAccount(req, p);
}

void PostAccount(const RelayRequest& req) {
  SignupPage p;
  std::string pw1, pw2;
  FormValue(req, "PhoneNumber", p.phone);
  FormValue(req, "AuthCode", p.code);
  FormValue(req, "EMailAlias", p.alias);
  FormValue(req, "FullName", p.full_name);
  FormValue(req, "Password1", pw1);
  FormValue(req, "Password2", pw2, 1000);
  if (FormButton(req, "SignUpCancel")) return ShowAuthCode(req, SignupPage{p.phone, "", "", "", ""});
  // Checked before the other fields, as a post can reach this step without having passed
  // PostAuthCode.
  if (SignupCodes().Check(p.phone, p.code, false) != CodeCheck::kRight) {
    return ShowAuthCode(req, SignupPage{p.phone, "", "", "", kInvalidCode});
  }
  UserRecord rec;
  std::string owner;
  if (!EqualsNoCase(pw1, pw2)) {
    p.message = "Password fields do not match.";
  } else if (pw1.empty()) {
    p.message = "Password is required";
  } else if (p.alias.empty()) {
    p.message = "MMS E-Mail Account name is required";
  } else if (p.alias.size() >= kUserAliasWidth || pw1.size() >= kUserPasswordWidth) {
    p.message = "MMS E-Mail Account name and password may hold at most 50 characters";
  } else if (!(owner = FindAliasOwner(p.alias)).empty() && !EqualsNoCase(owner, p.phone)) {
    p.message = "E-Mail Account " + p.alias + " is already in use";
  } else if (FindUser(p.phone, rec)) {
    p.message = "Phone number is already registered to this system";
  }
  if (!p.message.empty()) return ShowAccount(req, p);
  // The two zeros stand where provisioning passes MaxMsgsPerDay and MaxMsgsPerMonth.
  BuildUserRecord(rec.data(), p.phone, p.alias, pw1, p.full_name, 0, 0);
  // On failure the code has not been ended yet, so the same form can be posted again.
  if (!StoreUser(rec)) {
    p.message = "Unable to create the account, please try again later";
    return ShowAccount(req, p);
  }
  // The code has served: it opens no second account.
  SignupCodes().End(p.phone);
  LogActivity("MMSCreatedUserAccount", req.peer, "", p.phone, "", "", 0);
  ShowSuccess(req, p);
}

void PostSuccess(const RelayRequest& req) {
  std::string phone;
  FormValue(req, "PhoneNumber", phone);
  SendRedirect(req, UserPagesLocation(phone, RequestHost(req)));
}

}  // namespace

void AddSelfServiceTokens(PageRender& r) {
  r.tokens.Add("@@SystemTitle@@", GetSystemTitle());
  r.tokens.Add("@@CancelRedirectURL@@", GetCancelRedirectURL());
  r.tokens.Add("@@MMSDomain@@", GetDomainName());
  r.tokens.Add("@@MMSHostName@@", GetHostName());
  r.tokens.Add("@@WendralGatewayIP@@", GetWapGatewayIP());
}

std::string UserPagesLocation(std::string_view user, std::string_view host) {
  // Only what a user name of the URL can hold as it stands: nothing that moves the host.
  std::string name;
  for (char c : user) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
        c == '_') {
      name += c;
    }
  }
  return "http://" + (name.empty() ? std::string(host) : name + "@" + std::string(host)) + "/USER";
}

std::string RequestHost(const RelayRequest& req) {
  std::string host = relay::GetHostHeader(req.request);
  std::string safe;
  for (char c : host) {
    if (static_cast<unsigned char>(c) > 0x20 && c != '/' && c != '@') safe += c;
  }
  return safe;
}

void ProcessSignupRequest(RelayRequest& req) {
  struct Step {
    std::string_view path;
    void (*post)(const RelayRequest&);
  };
  // The blank ending each path is compared too, so a path matches only as a whole and the order of
  // the entries does not matter. "/SIGNUP/LOGO.GIF" matches none and is served as a static file.
  static const Step kSteps[] = {{"/SIGNUP/AUTHCODE ", PostAuthCode},
                                {"/SIGNUP/ACCOUNT ", PostAccount},
                                {"/SIGNUP/SUCCESS ", PostSuccess},
                                {"/SIGNUP ", PostIndex},
                                {"/SIGNUP/ ", PostIndex}};
  for (const Step& s : kSteps) {
    if (!TargetIs(req, s.path)) continue;
    if (req.post) return s.post(req);
    return ShowIndex(req, SignupPage{});
  }
  SendStaticFile(req, kFolder, kTag);
}

}  // namespace relay_pages
