// The /ADMIN/USERS pages through the real web listener on 127.0.0.1 while the MMS relay's user
// store is absent: no users, nothing found, nothing saved, and the admin password rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/web/web_server_test_support.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

std::string Auth(const std::string& password) {
  return "Authorization: Basic " + Base64Encode("admin:" + password) + "\r\n";
}

class RelayUserPages : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    const std::string admin = Home() + "prog/WEBADMIN/";
    fs::create_directories(admin);
    WriteFile(admin + "USERS.HTM",
              "<FORM ACTION=\"@@PostURL@@\">\r\n<OPTION VALUE=\"@@UserGroupTop@@\">"
              "@@UserGroupText@@\r\n<OPTION>@@DefinedUsers@@\r\n@@BeginIfError@@\r\n"
              "!@@ErrorMessage@@\r\n@@EndIfError@@\r\n<A HREF=\"@@QuitURL@@\">\r\n");
    WriteFile(admin + "NEWUSER.HTM",
              "[@@NewPhoneNumber@@|@@Alias@@|@@FullName@@]\r\n@@BeginIfError@@\r\n"
              "!@@ErrorMessage@@\r\n@@EndIfError@@\r\n@@BeginIfMessageLimitEnabled@@\r\n"
              "limits @@DefaultMessageLimitPerDay@@\r\n@@EndIfMessageLimitEnabled@@\r\n");
    WriteFile(admin + "DELUSER.HTM", "<LI>@@UsersToDelete@@\r\n");
    SetIni("AdminUser=admin\r\nAdminPassword=" + Scrambled("pw") + "\r\nAdminPasswordDelete=" +
           Scrambled("del") + "\r\nAdminPasswordModify=" + Scrambled("mod") + "\r\n");
  }
  static std::string Scrambled(const std::string& clear) {
    return ScramblePassword(GetPasswordScramblerKey(), clear);
  }
  HttpReply Post(const std::string& body, const std::string& password = "pw",
                 const std::string& target = "/ADMIN/USERS") {
    Client client(port_);
    client.Send("POST " + target + " HTTP/1.0\r\n" + Auth(password) +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
};

TEST_F(RelayUserPages, PagesAnswerWithoutTheRelayStore) {
  Client client(port_);
  HttpReply reply = client.Get("/ADMIN/USERS", Auth("pw"));
  EXPECT_EQ(reply.body,
            "<FORM ACTION=\"/ADMIN/USERS\">\r\n<OPTION SELECTED VALUE=\"0\">All Users\r\n"
            "<A HREF=\"/ADMIN\">\r\n");
  EXPECT_EQ(Post("FindUser=Find&FindUserText=%3Cb%3E4477").body,
            "<FORM ACTION=\"/ADMIN/USERS\">\r\n<OPTION SELECTED VALUE=\"0\">All Users\r\n"
            "!User &lt;b&gt;4477 not found\r\n<A HREF=\"/ADMIN\">\r\n");
  EXPECT_EQ(Post("CreateUser=New").body, "[||]\r\n");
  EXPECT_EQ(Post("SaveUser=Save&NewPhoneNumber=4477&Alias=&FullName=Bob").body,
            "[4477||Bob]\r\n!Phone number and alias names are required\r\n");
  EXPECT_EQ(Post("SaveUser=Save&NewPhoneNumber=4477&Alias=bob&Password=a&ConfirmPassword=b").body,
            "[4477|bob|]\r\n!Password fields do not match\r\n");
  EXPECT_EQ(
      Post("SaveUser=Save&NewPhoneNumber=4477&Alias=bob").body,
      "[4477|bob|]\r\n!The MMS relay user store is not available; the user was not saved\r\n");
  // Editing needs the modify password, deleting the delete password.
  reply = Post("SaveUser=Save&OldPhoneNumber=4477&NewPhoneNumber=4477&Alias=bob", "del");
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.header.find("Modify User"), std::string::npos);
  reply = Post("DeleteUser=Delete&DefinedUsers=4477+-+Bob&DefinedUsers=4478", "mod");
  EXPECT_EQ(reply.status, 401);
  reply = Post("DeleteUser=Delete&DefinedUsers=4477+-+Bob&DefinedUsers=4478", "del");
  EXPECT_EQ(reply.body, "<LI>4477\r\n<LI>4478\r\n");
  reply = Post("ConfirmDeleteUser=Yes&UsersToDelete=4477", "del");
  EXPECT_NE(reply.body.find("All Users"), std::string::npos);

  SetTolvexIni("[TOLVEX]\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  SetIni("AdminUser=admin\r\nAdminPassword=" + Scrambled("pw") + "\r\n");
  EXPECT_EQ(Post("CreateUser=New").body, "[||]\r\nlimits 10\r\n");
  // The index page's option reaches the list too.
  reply = Post("AdminSelectOption=Go&AdminOption=Users", "pw", "/ADMIN");
  EXPECT_NE(reply.body.find("All Users"), std::string::npos) << reply.body;
}

}  // namespace
