// Notices that the real service never causes: an empty plant list, a running plant without
// threads and a status the console does not know, from a scripted peer.
#include "pontiva_fixture.h"
#include "support/scripted_peer.h"

namespace calv::pontiva::test {
namespace {

using calv::test::ScriptedPeer;

// Greets, unlocks whatever code comes, then answers the given commands in order.
void Serve(ScriptedPeer& peer, std::vector<std::pair<std::string, std::string>> script) {
  peer.Serve([script = std::move(script)](ScriptedPeer& p) {
    if (!p.GreetAndUnlock()) return;
    for (const auto& [command, reply] : script) {
      if (p.ReadLine() != command) return;
      p.Send(reply);
    }
    p.WaitForClose();
  });
}

class ScriptedService : public PontivaTest {
 protected:
  bool NeedsService() const override { return false; }
  void Connect(ScriptedPeer& peer) {
    MakeForm("Peer_ID:9 (Scripted) 127.0.0.1:" + std::to_string(peer.Port()));
    Click("LyTabMenu0");
    ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect; }));
    Click("LyConnect1");
  }
};

TEST_F(ScriptedService, EmptyPlantList) {
  ScriptedPeer peer;
  Serve(peer, {{"ver", "200 Scripted 1.0\r\n"}, {"clients", "200\r\n"}});
  Connect(peer);
  ASSERT_TRUE(WaitFor([&] { return LastToast() == "No hay clientes en el servidor"; }));
  EXPECT_EQ(form->CurrentPage(), form->TabConnect);
  EXPECT_TRUE(form->RecMainForm->isEnabled());
}

TEST_F(ScriptedService, RunningPlantWithoutThreadsAndAnUnknownStatus) {
  ScriptedPeer list;
  Serve(list, {{"ver", "200 Scripted 1.0\r\n"}, {"clients", "200 \"Solo_ID:S1 (alone)\"\r\n"}});
  Connect(list);
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabClientList; }));
  EXPECT_EQ(form->ServerInfo->text(), "Scripted 1.0");
  list.Join();

  // The next request goes to the same host and port: the peer takes its next connection.
  // A new peer cannot take over the port, so the test serves the rest on new peers by
  // opening them on fresh ports and pointing the form there.
  ScriptedPeer threads;
  Serve(threads, {{"status S1", "200 SRunning\r\n"}, {"threads S1", "200\r\n"}});
  form->RDPort = threads.Port();
  form->TCPClient->GetRdapsList("127.0.0.1", threads.Port());
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect; }));
  form->ShowPage(form->TabClientList);
  Click("LyClientOpen");
  ASSERT_TRUE(WaitFor([&] { return LastToast() == "Este cliente no tiene ningun thread dado de alta"; }));
  threads.Join();

  ScriptedPeer going;
  Serve(going, {{"status S1", "200 SGoingDown\r\n"}});
  form->TCPClient->GetRdapsList("127.0.0.1", going.Port());
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect; }));
  form->ShowPage(form->TabClientList);
  Click("LyClientOpen");
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Reintente...");
}

// A control the service turns down while it stops or reloads: the operator reads why in a
// sentence, and the reply as it came is there as the dialog's detail.
TEST_F(ScriptedService, ABusyServiceIsToldInASentence) {
  ScriptedPeer busy;
  Serve(busy, {{"restart S1", "500 Service busy - a stop or reload is under way, try again later\r\n"}});
  MakeForm("Peer_ID:9 (Scripted) 127.0.0.1:" + std::to_string(busy.Port()));
  form->TCPClient->GetRdapsList("127.0.0.1", busy.Port());
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabConnect; }));
  form->TCPClient->RestartClient("S1");
  QMessageBox* box = Dialog("MessageDialog");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "The service is busy stopping or reloading; try again in a moment.");
  EXPECT_EQ(box->detailedText(), "500 Service busy - a stop or reload is under way, try again later");
}

}  // namespace
}  // namespace calv::pontiva::test
