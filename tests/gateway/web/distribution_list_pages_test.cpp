// The /DLists and /AddrBook pages through the real web listener on 127.0.0.1, with real list
// files in a data root, and a submission addressed to a list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "gateway/web/web_server_test_support.h"
#include "quendal/user_store.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Runs list and address book requests through the listener and checks both sides of each: the
// reply, and the files under Lists() or in the queue. The requests of a test share no state but
// those files, so their order matters: later expectations build on what earlier imports, adds and
// deletes left behind. SetUp supplies small page templates, so a whole reply body can be compared
// as one string.
class DistributionLists : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    const std::string html = Home() + "prog/HTML/";
    // The line holding the placeholder is repeated for each list and disappears when there is
    // none, which is why the last index page below is just the two UL lines.
    WriteFile(html + "DList Index.htm", "<UL>\r\n<LI>@@DListIndex@@\r\n</UL>\r\n");
    WriteFile(html + "DList Members.htm",
              "<H1>@@DListName@@</H1>\r\n<LI>@@DListMembers@@\r\n<OPTION>@@AddrBookMembers@@\r\n");
    WriteFile(html + "DList Import.htm", "import into @@DListName@@\r\n");
    WriteFile(html + "Address Book.htm", "<OPTION>@@AddrBookMembers@@\r\n");
    WriteFile(html + "Address Book Import.htm", "book import\r\n");
  }
  // Ends in a slash because callers append the file name directly. The lists and ADDRESS.LST share
  // this folder.
  std::string Lists() const { return Home() + "DLists/"; }
  HttpReply Get(const std::string& target, const std::string& headers = "") {
    Client client(port_);
    return client.Get(target, headers);
  }
  HttpReply Post(const std::string& target, const std::string& body) {
    Client client(port_);
    // The body goes out as given, so callers must already have form-encoded it; a line break in
    // import data is written %0D%0A.
    client.Send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                "application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.Read();
  }
};

TEST_F(DistributionLists, ImportEditListAndSubmitToAList) {
  // Three input forms are mixed: "4477 - Bob", a bare "4478" and "4479;Ann". The stored file has
  // one form, so the semicolon becomes " - ". The import also creates the list, with no Add before
  // it.
  HttpReply reply = Post("/DLists", "DListName=Friends&DListAction=Import&DListImportData=" +
                                        std::string("4477+-+Bob%0D%0A4478%0D%0A4479%3BAnn%0D%0A"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.header,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nExpires: Tue, 01 "
            "Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n");
  EXPECT_EQ(reply.body, "<H1>Friends</H1>\r\n<LI>4477 - Bob\r\n<LI>4478\r\n<LI>4479 - Ann\r\n");
  EXPECT_EQ(ReadFile(Lists() + "Friends.TXT"), "4477 - Bob\r\n4478\r\n4479 - Ann\r\n");
  // A number already in the list adds nothing.
  Post("/DLists", "DListName=Friends&DListAction=Import&DListImportData=4477+-+Robert");
  // The name stays Bob as well: a list import does not rename a member, whereas an address book
  // import replaces the entry.
  EXPECT_EQ(ReadFile(Lists() + "Friends.TXT"), "4477 - Bob\r\n4478\r\n4479 - Ann\r\n");

  reply = Get("/DLists?DListName=Friends&DListAction=List");
  EXPECT_EQ(reply.body, "OK : Friends\r\n4477 - Bob\r\n4478\r\n4479 - Ann\r\n");
  EXPECT_NE(reply.header.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(Get("/DLists?DListName=Nobody&DListAction=List").body, "ERROR : Nobody not found\r\n");
  EXPECT_EQ(Get("/DLists?DListName=Friends&DListAction=Import").body, "import into Friends\r\n");

  // A submission to the list queues one message per member.
  reply = Get("/?PhoneNumber=Friends&Text=Hello");
  EXPECT_EQ(reply.status, 200);
  // Friends holds 4477, 4478 and 4479 at this point, hence three files.
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 3u);

  // Members added with a name also go into the address book, whose entries the page shows
  // sorted by name.
  Get("/DLists?DListName=Friends&DListMember=+4480+x&DListMemberAction=Add&DListMemberName=Al");
  Get("/DLists?DListName=Friends&DListMember=4478&DListMemberAction=Add&DListMemberName=Zed");
  // " 4480 x" is cut to 4480 and appended. 4478 was already a member, so its line stays without a
  // name, though Zed still reaches the address book.
  EXPECT_EQ(ReadFile(Lists() + "Friends.TXT"), "4477 - Bob\r\n4478\r\n4479 - Ann\r\n4480 - Al\r\n");
  EXPECT_EQ(ReadFile(Lists() + "ADDRESS.LST"), "4480 - Al\r\n4478 - Zed\r\n");
  reply = Get("/DLists?DListName=Friends");
  // Al comes before Zed although 4478 is the lower number.
  EXPECT_NE(reply.body.find("<OPTION>4480 - Al\r\n<OPTION>4478 - Zed\r\n"), std::string::npos)
      << reply.body;

  // Deleting every member deletes the list; the index no longer shows it.
  Get("/DLists?DListName=Other&DListAction=Add");
  // Add makes a list without members, and its file exists all the same. Only deleting the last
  // member removes a list's file.
  EXPECT_TRUE(fs::exists(Lists() + "Other.TXT"));
  for (const char* number : {"4477", "4478", "4479", "4480"})
    Get(std::string("/DLists?DListName=Friends&DListMemberAction=Delete&DListMember=") + number);
  EXPECT_FALSE(fs::exists(Lists() + "Friends.TXT"));
  reply = Get("/DLists");
  // ADDRESS.LST is still in the folder but is not shown as a list.
  EXPECT_EQ(reply.body, "<UL>\r\n<LI>Other\r\n</UL>\r\n");
  EXPECT_EQ(Get("/DLists?DListAction=List").body, "Other\r\n");
  reply = Get("/DLists?DListName=Other&DListAction=Delete");
  EXPECT_EQ(reply.body, "<UL>\r\n</UL>\r\n");
  EXPECT_FALSE(fs::exists(Lists() + "Other.TXT"));
}

// Submissions keep list files in memory: a list another program writes, changes or removes is
// used as it is by the submissions made after, within the recheck time.
TEST_F(DistributionLists, ListFilesWrittenBesideTheGatewayAreSeenBySubmissions) {
  // Counts the MessageID entries in the reply, one for each message accepted. Every call is a real
  // submission, so polling with it keeps adding to the queue; the reply gives the count for that
  // call alone.
  auto results = [&] {
    const std::string body = Get("/?PhoneNumber=Team&Text=Hi").body;
    size_t count = 0;
    for (size_t at = body.find("MessageID="); at != std::string::npos;
         at = body.find("MessageID=", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto within = std::chrono::seconds(10);
  EXPECT_EQ(results(), 0u);  // no list: "Team" is no number
  fs::create_directories(Lists());
  // A number followed by a space and a name, without the dash, also counts as a member, so this
  // file gives two messages.
  WriteFile(Lists() + "Team.TXT", "4401 Ann\r\n4402\r\n");
  EXPECT_TRUE(WaitFor([&] { return results() == 2; }, within));
  WriteFile(Lists() + "Team.TXT", "4401\r\n4402\r\n4403\r\n");
  EXPECT_TRUE(WaitFor([&] { return results() == 3; }, within));
  fs::remove(Lists() + "Team.TXT");
  EXPECT_TRUE(WaitFor([&] { return results() == 0; }, within));
}

TEST_F(DistributionLists, ListNamesThatLeaveTheFolderTouchNothing) {
  // Placed one level above the lists folder, where "../PARLEN" with .TXT added would lead.
  WriteFile(Home() + "PARLEN.TXT", "4400\r\n");
  fs::create_directories(Lists());
  const std::string ini_before = ReadFile(Home() + "PARLEN.INI");
  // Covers an encoded backslash, a plain and an encoded slash, the parent folder itself and a
  // colon.
  for (const char* name : {"..%5CPARLEN", "../PARLEN", "..", "a%2Fb", "c:d"}) {
    const std::string n(name);
    Post("/DLists", "DListName=" + n + "&DListAction=Import&DListImportData=4477");
    Get("/DLists?DListName=" + n + "&DListAction=Add");
    Get("/DLists?DListName=" + n + "&DListMember=4477&DListMemberAction=Add");
    // rfind with position 0 tests whether the body starts with the text.
    EXPECT_EQ(Get("/DLists?DListName=" + n + "&DListAction=List").body.rfind("ERROR : ", 0), 0u)
        << name;
    Get("/DLists?DListName=" + n + "&DListAction=Delete");
    // The address book page can delete lists too, through the "#name [DList]" form, so the same
    // names are tried by that route.
    Get("/AddrBook?AddrBookMember=%23" + n + "+%5BDList%5D&AddrBookMemberAction=Delete");
  }
  EXPECT_EQ(ReadFile(Home() + "PARLEN.TXT"), "4400\r\n");
  EXPECT_EQ(ReadFile(Home() + "PARLEN.INI"), ini_before);
  // The folder was created beforehand because is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(Lists()));
  // A submission naming such a list takes the text as a number.
  Get("/?PhoneNumber=..%2FPARLEN&Text=Hi");
  // Had PARLEN.TXT been read as a list, its 4400 would have queued one message.
  EXPECT_TRUE(FilesBelow(QueueDir(), ".req").empty());
}

TEST_F(DistributionLists, AddressBookImportAddDeleteAndLists) {
  HttpReply reply = Post("/AddrBook", "AddrBookAction=Import&AddrBookImportData=" +
                                          std::string("4477+-+Bob%0D%0A4478%0D%0A4479%3BAnn"));
  EXPECT_EQ(ReadFile(Lists() + "ADDRESS.LST"), "4477 - Bob\r\n4478\r\n4479 - Ann\r\n");
  // An import replaces the entry of a number, which moves to the end.
  Post("/AddrBook", "AddrBookAction=Import&AddrBookImportData=4477+-+Robert");
  EXPECT_EQ(ReadFile(Lists() + "ADDRESS.LST"), "4478\r\n4479 - Ann\r\n4477 - Robert\r\n");
  EXPECT_EQ(Get("/AddrBook?AddrBookAction=Import").body, "book import\r\n");

  Post("/DLists", "DListName=Friends&DListAction=Import&DListImportData=4400");
  Post("/DLists", "DListName=alpha&DListAction=Import&DListImportData=4401");
  reply =
      Get("/AddrBook?AddrBookMember=4490+extra&AddrBookMemberName=Carl&"
          "AddrBookMemberAction=Add");
  // Lists come first, sorted without regard to case, so alpha precedes Friends. Entries follow by
  // name, and 4478, having none, leads them.
  EXPECT_EQ(reply.body,
            "<OPTION>#alpha [DList]\r\n<OPTION>#Friends [DList]\r\n<OPTION>4478\r\n"
            "<OPTION>4479 - Ann\r\n<OPTION>4490 - Carl\r\n<OPTION>4477 - Robert\r\n");
  // The text listing keeps the order of the file instead: 4477 moved behind 4479 on its second
  // import, and 4490 was added last.
  EXPECT_EQ(Get("/AddrBook?AddrBookMemberAction=List").body,
            "OK : ADDRESS.LST\r\n4478\r\n4479 - Ann\r\n4477 - Robert\r\n4490 - Carl\r\n");

  // A delete of "#Friends [DList]" deletes the list, not an entry.
  Get("/AddrBook?AddrBookMember=%23Friends+%5BDList%5D,4478&AddrBookMemberAction=Delete");
  EXPECT_FALSE(fs::exists(Lists() + "Friends.TXT"));
  EXPECT_EQ(ReadFile(Lists() + "ADDRESS.LST"), "4479 - Ann\r\n4477 - Robert\r\n4490 - Carl\r\n");
  // Spaces after a comma are ignored. These are the last three entries, and removing them removes
  // the file.
  Get("/AddrBook?AddrBookMember=4479,+4477,4490&AddrBookMemberAction=Delete");
  EXPECT_FALSE(fs::exists(Lists() + "ADDRESS.LST"));
  EXPECT_EQ(Get("/AddrBook?AddrBookMemberAction=List").body, "ERROR : ADDRESS.LST not found\r\n");

  // The template is looked up when the page is requested, so removing it while the listener runs
  // turns the page into an empty 404.
  fs::remove(Home() + "prog/HTML/Address Book.htm");
  reply = Get("/AddrBook");
  EXPECT_EQ(reply.header,
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(DistributionLists, EachWebAccountHasItsOwnFolder) {
  SetIni("WebAuth=Yes\r\n");
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  for (const char* name : {"listowner", "listother"}) {
    // Value-initialised, so the fields not set below are zero.
    SMSUserRecord record{};
    SetRecordText(record.user_name, sizeof record.user_name, name);
    SetRecordText(record.password, sizeof record.password, "pw");
    ASSERT_TRUE(SMSAddUser(store, record));
  }
  SMSCloseUserFile(store);
  Get("/DLists?User=listowner&Password=pw&DListName=Mine&DListAction=Add");
  EXPECT_TRUE(fs::exists(Lists() + "listowner/Mine.TXT"));
  // An account without lists gets an empty body, not an ERROR line, and sees nothing of
  // listowner's list.
  EXPECT_EQ(Get("/DLists?User=listother&Password=pw&DListAction=List").body, "");
  EXPECT_EQ(Get("/DLists?User=listowner&Password=pw&DListAction=List").body, "Mine\r\n");
}

}  // namespace
