// libFenlis.so through the binder against real peers: openssl s_client and s_server, and a
// Fenlis client against a Fenlis server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>

#include "plugins/plugin_test_support.h"
#include "runtime/plugin_binding.h"

namespace {

using plugin_testing::AcceptWithin;
using plugin_testing::BinDir;
using plugin_testing::ChildProgram;
using plugin_testing::Connect;
using plugin_testing::FreePort;
using plugin_testing::Listen;
using plugin_testing::Listener;
using plugin_testing::RunQuietly;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Room for the reason or information text that sslAcceptSession and sslInitSession write.
constexpr size_t kTextSize = 2048;

// Key and certificate files made with the openssl command.
struct CertFiles {
  // Both members are paths below the work directory, not file contents.
  std::string key;
  std::string cert;
};

// Gives each test a home directory of its own, where the library keeps its key, request and
// certificate, and a second one for the files of the openssl command. The plugin binding is reset
// before and after each test, so no library state carries over to the next.
class FenlisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadSslLibrary(), nullptr);
    ASSERT_TRUE(SslAvailable());
  }
  void TearDown() override {
    // The library is shut down through its binding, so this has to come before the reset.
    Fenlis().sslTermLib();
    ResetPluginBindingsForTests();
  }

  // Restarts the library so its client context reads $SSL_CERT_FILE again.
  void RestartLibrary() {
    // SSL_CERT_FILE must already be set when this is called; a later change goes unseen until the
    // next restart.
    Fenlis().sslTermLib();
    ASSERT_NE(Fenlis().sslInitLib(), 0);
  }

  std::string Openssl(const std::string& name) const { return work_ / name; }

  // A certificate authority for the tests.
  CertFiles MakeAuthority() {
    // The key has no passphrase, so openssl never stops to ask for one. The basicConstraints and
    // keyUsage extensions mark the certificate as one that may sign others, which chain checks
    // demand of an issuer.
    CertFiles ca{Openssl("ca.key"), Openssl("ca.crt")};
    EXPECT_TRUE(RunQuietly({"openssl",
                            "req",
                            "-x509",
                            "-newkey",
                            "ec",
                            "-pkeyopt",
                            "ec_paramgen_curve:prime256v1",
                            "-nodes",
                            "-keyout",
                            ca.key,
                            "-out",
                            ca.cert,
                            "-days",
                            "2",
                            "-subj",
                            "/CN=Zorvat Test CA",
                            "-addext",
                            "basicConstraints=critical,CA:TRUE",
                            "-addext",
                            "keyUsage=critical,keyCertSign"},
                           Openssl("ca.log")))
        << ReadFile(Openssl("ca.log"));
    return ca;
  }

  // A server certificate for host, self-signed or signed by ca.
  CertFiles MakeServerCert(const std::string& name, const std::string& host, const CertFiles* ca) {
    CertFiles files{Openssl(name + ".key"), Openssl(name + ".crt")};
    std::string log = Openssl(name + ".log");
    // A null ca takes one step, with the certificate signed by its own key. Otherwise a request is
    // made first and then signed with the authority's key.
    if (!ca) {
      EXPECT_TRUE(RunQuietly(
          {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", files.key, "-out", files.cert, "-days", "2", "-subj", "/CN=" + host,
           "-addext", "subjectAltName=DNS:" + host},
          log))
          << ReadFile(log);
      return files;
    }
    std::string csr = Openssl(name + ".csr");
    // "openssl x509 -req" does not carry extensions over from the request by default, so the host
    // name is supplied again in a file at signing time.
    std::string ext = Openssl(name + ".ext");
    WriteFile(ext, "subjectAltName=DNS:" + host + "\n");
    EXPECT_TRUE(RunQuietly(
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", files.key, "-out", csr, "-subj", "/CN=" + host},
        log))
        << ReadFile(log);
    EXPECT_TRUE(
        RunQuietly({"openssl", "x509", "-req", "-in", csr, "-CA", ca->cert, "-CAkey", ca->key,
                    "-CAcreateserial", "-out", files.cert, "-days", "2", "-extfile", ext},
                   log))
        << ReadFile(log);
    return files;
  }

  // Starts openssl s_server (answering "GET /" itself) and connects to it. s_server needs a
  // port given up front, so a free one is picked and another tried when it was taken.
  platform::UniqueFd ConnectToServer(ChildProgram& server, const CertFiles& files) {
    // Another process can take the port between FreePort and the server's own bind, hence up to
    // five tries, each with a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = FreePort();
      server.Stop();
      if (!server.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                         "-cert", files.cert, "-key", files.key, "-www"},
                        Openssl("s_server.log"))) {
        return platform::UniqueFd();
      }
      platform::UniqueFd fd;
      // Ends on a connection or as soon as the server has exited, so a port that was taken does
      // not use up the whole wait. Connecting is retried because the server needs a moment before
      // it listens.
      WaitFor([&] {
        fd = Connect(port);
        return fd.valid() || server.Wait(0, nullptr);
      });
      if (fd) return fd;
    }
    return platform::UniqueFd();
  }

  // The order of these members matters: the environment entries are built from home_, and
  // destruction in reverse order ends them before the directories go.
  TempDir home_;
  TempDir work_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", BinDir()};
};

TEST_F(FenlisTest, GeneratedCertificateServesAnOpensslClient) {
  char text[kTextSize];
  EXPECT_EQ(Fenlis().sslServerCertExists(), 0);
  {
    // Without a certificate an accept fails with a reason and leaves the socket open.
    Listener listener = Listen();
    platform::UniqueFd client = Connect(listener.port);
    platform::UniqueFd accepted = AcceptWithin(listener.fd.get(), 5000);
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(Fenlis().sslAcceptSession(accepted.get(), text, sizeof text), nullptr);
    EXPECT_NE(std::strlen(text), 0u);
    // fcntl returns -1 for a closed descriptor, so this one comparison shows that the socket is
    // still open and still has its close-on-exec flag.
    EXPECT_EQ(::fcntl(accepted.get(), F_GETFD), FD_CLOEXEC);
  }

  ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "Shire", "Hobbiton", "Zorvat", "", "localhost",
                                            "admin@example.com", "challenge"),
            0);
  EXPECT_NE(Fenlis().sslServerCertExists(), 0);
  // Generating makes a self-signed certificate and a request; a certificate signed by an authority
  // counts separately and is still absent.
  EXPECT_EQ(Fenlis().sslSignedCertExists(), 0);
  struct stat key_stat {};
  ASSERT_EQ(::stat((home_ / "SSL.KEY").c_str(), &key_stat), 0);
  // The mask covers the permission bits for others only; group access is not tested here.
  EXPECT_EQ(key_stat.st_mode & 0007, 0u) << "the private key must not be world-readable";
  EXPECT_NE(ReadFile(home_ / "SSL.CSR").find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
  // The challenge password must not end up readable in the key file.
  EXPECT_EQ(ReadFile(home_ / "SSL.KEY").find("challenge"), std::string::npos);

  Listener listener = Listen();
  ChildProgram client;
  std::string output = work_ / "s_client.out";
  // The client checks the certificate against itself and the host name, so the handshake
  // only completes with a certificate fit for localhost.
  ASSERT_TRUE(client.Start(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), "-CAfile",
       home_ / "SSL.CRT", "-verify_return_error", "-verify_hostname", "localhost", "-ign_eof"},
      output));
  platform::UniqueFd accepted = AcceptWithin(listener.fd.get(), 20000);
  ASSERT_TRUE(accepted.valid());
  void* session = Fenlis().sslAcceptSession(accepted.get(), text, sizeof text);
  ASSERT_NE(session, nullptr) << text;
  // On success the text names the negotiated protocol version; on failure it holds the reason.
  EXPECT_NE(std::string(text).find("TLSv1"), std::string::npos) << text;
  const std::string greeting = "hello from the gateway\n";
  EXPECT_EQ(Fenlis().sslSend(session, greeting.data(), static_cast<int>(greeting.size())),
            static_cast<int>(greeting.size()));
  // With -ign_eof the client does not quit when its own input ends, only when the server closes.
  // Session and socket must therefore both be closed before the wait below, the session first
  // because it still uses the socket.
  Fenlis().sslFreeSession(session);
  accepted.reset();

  int exit_code = -1;
  ASSERT_TRUE(client.Wait(20000, &exit_code));
  std::string out = ReadFile(output);
  EXPECT_EQ(exit_code, 0) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find(greeting), std::string::npos) << out;
}

TEST_F(FenlisTest, ClientChecksChainAndHostNameUnlessTurnedOffForTheLink) {
  CertFiles ca = MakeAuthority();
  CertFiles self_signed = MakeServerCert("self", "other.example", nullptr);
  CertFiles signed_local = MakeServerCert("local", "localhost", &ca);
  CertFiles signed_other = MakeServerCert("other", "other.example", &ca);
  // Must precede RestartLibrary, which makes the client context read the variable.
  ScopedEnv trust("SSL_CERT_FILE", ca.cert);
  RestartLibrary();

  struct Case {
    const char* name;
    const CertFiles* server;
    unsigned options;
    bool accepted;
    const char* text;  // part of the reason or information text
  };
  // The rows separate the two checks. The self-signed server fails on its chain, while "trusted,
  // other host" has a good chain and fails on the name alone. With FENLIS_VERIFY_OFF both connect,
  // but the text still says that the peer was not checked.
  const Case cases[] = {
      {"self-signed, other host", &self_signed, 0, false, "certificate verify failed"},
      {"self-signed, verification off", &self_signed, FENLIS_VERIFY_OFF, true,
       "verification is turned off"},
      {"trusted, right host", &signed_local, 0, true, "TLSv1"},
      {"trusted, other host", &signed_other, 0, false, "hostname mismatch"},
      {"trusted, other host, verification off", &signed_other, FENLIS_VERIFY_OFF, true,
       "not verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProgram server;
    platform::UniqueFd fd = ConnectToServer(server, *c.server);
    ASSERT_TRUE(fd.valid()) << ReadFile(Openssl("s_server.log"));
    char text[kTextSize];
    // The expected name is "localhost" in every row; only the server's certificate and the options
    // vary.
    void* session = Fenlis().sslInitSession(fd.get(), "localhost", c.options, text, sizeof text);
    EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
    // A refused row ends here with a null session, so there is nothing to send on or to free.
    ASSERT_EQ(session != nullptr, c.accepted) << text;
    if (!session) continue;
    // With -www the server answers one request with a status page and closes, which ends the read
    // loop below.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(Fenlis().sslSend(session, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string answer;
    char buffer[4096];
    for (int n; (n = Fenlis().sslRecv(session, buffer, sizeof buffer)) > 0;)
      answer.append(buffer, n);
    // rfind from position 0 tests for a prefix: the answer must start with the status line.
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer.substr(0, 200);
    Fenlis().sslFreeSession(session);
  }
}

TEST_F(FenlisTest, SessionsCarryDataBothWaysAndSurviveAVanishedPeer) {
  ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "", "", "Zorvat", "", "localhost", "a@b.c", "pw"),
            0);
  // The generated certificate is self-signed, so naming it as the trust file lets the client
  // verify it with no options set.
  ScopedEnv trust("SSL_CERT_FILE", home_ / "SSL.CRT");
  RestartLibrary();

  Listener listener = Listen();
  // A TLS record holds at most 16384 bytes, so this payload needs at least 13 of them and makes
  // both sides send and receive across record borders.
  const std::string payload(200000, 'z');
  std::string server_received;
  // The starting values of these three results all fail the checks at the end, so a server thread
  // that returns early cannot pass unnoticed.
  int pending_after_first_byte = -2;
  int recv_after_close = -2;
  // The first writes after the client has gone may still succeed, since the kernel accepts them
  // until the peer's reset arrives. The server thread therefore tries up to 200 times and stops at
  // the first result that is not positive.
  int send_after_close = 1;
  // The thread only stores what it saw; the checks wait until join, after which the variables can
  // be read without a lock.
  std::thread server([&] {
    platform::UniqueFd fd = AcceptWithin(listener.fd.get(), 20000);
    char text[kTextSize];
    void* session = fd ? Fenlis().sslAcceptSession(fd.get(), text, sizeof text) : nullptr;
    if (!session) return;
    char one;
    // A record of 10 bytes: read one, the other nine wait inside the session.
    if (Fenlis().sslRecv(session, &one, 1) == 1) {
      server_received.push_back(one);
      pending_after_first_byte = Fenlis().sslDataPending(session);
    }
    char buffer[16384];
    // Nine bytes of the first record are still to come, so the full count is 10 + 200000.
    while (server_received.size() < 10 + payload.size()) {
      int n = Fenlis().sslRecv(session, buffer, sizeof buffer);
      if (n <= 0) break;
      server_received.append(buffer, n);
    }
    Fenlis().sslSend(session, payload.data(), static_cast<int>(payload.size()));
    // Blocks until the client closes its session; an orderly close reads as 0, not as an error.
    recv_after_close = Fenlis().sslRecv(session, buffer, sizeof buffer);
    // The client is gone: writing must fail, not raise SIGPIPE in the whole program.
    for (int i = 0; i < 200 && send_after_close > 0; ++i)
      send_after_close = Fenlis().sslSend(session, payload.data(), 65536);
    Fenlis().sslFreeSession(session);
  });

  platform::UniqueFd fd = Connect(listener.port);
  ASSERT_TRUE(fd.valid());
  char text[kTextSize];
  void* session = Fenlis().sslInitSession(fd.get(), "localhost", 0, text, sizeof text);
  ASSERT_NE(session, nullptr) << text;
  EXPECT_EQ(std::string(text).find("not verified"), std::string::npos) << text;
  // Sent by itself so that it forms a record of its own. The server reads one byte of it and must
  // find exactly 9 pending.
  EXPECT_EQ(Fenlis().sslSend(session, "0123456789", 10), 10);
  EXPECT_EQ(Fenlis().sslSend(session, payload.data(), static_cast<int>(payload.size())),
            static_cast<int>(payload.size()));
  std::string received;
  char buffer[16384];
  // Everything is read before closing, since leaving early could make the server's large send
  // fail.
  while (received.size() < payload.size()) {
    int n = Fenlis().sslRecv(session, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, n);
  }
  // The server thread is waiting in sslRecv for this close, so session and socket must go before
  // the join, or the join could hang.
  Fenlis().sslFreeSession(session);
  fd.reset();
  server.join();

  EXPECT_EQ(pending_after_first_byte, 9);
  EXPECT_EQ(server_received, "0123456789" + payload);
  EXPECT_EQ(received, payload);
  EXPECT_EQ(recv_after_close, 0);
  EXPECT_LT(send_after_close, 1);
  // Without a session the answer is -1, distinct from the 0 of a session with nothing waiting.
  EXPECT_EQ(Fenlis().sslDataPending(nullptr), -1);
}

}  // namespace
