// Stopping and restarting plants, stopping a thread and reloading the service through the
// menus, each question answered both ways, against the real service.
#include "pontiva_fixture.h"

namespace calv::pontiva::test {
namespace {

const QString kCRLF = "\r\n";

class Controls : public PontivaTest {
 protected:
  // A plant's own console, as its thread list opens it (the sample plants' readers are not
  // listed as threads in every build of the service, so the test does not depend on them).
  void OpenPlant(const QString& name) {
    ConnectToService();
    ClickItem(form->ClientList, name);
    form->OpenClient(false);
    ASSERT_TRUE(WaitFor([&] { return form->RecMainForm->isEnabled(); }));
    if (form->CurrentPage() != form->TabConsole) form->ShowClientThreads({});
    ASSERT_EQ(form->CurrentPage(), form->TabConsole);
    ASSERT_TRUE(WaitFor([&] { return Memo(0).contains("Started Plant ID : " + Q(form->Client.objectID)); }));
  }
  std::string Status(const std::string& plant) { return service->Command("status " + plant); }
};

TEST_F(Controls, StopAPlantAnsweredNoThenYes) {
  OpenPlant("North_Farm");
  EXPECT_EQ(form->LbID_Consola->text(), "North_Farm");
  Menu("PLANT");
  Menu("STOP");
  EXPECT_FALSE(form->RecMainForm->isEnabled());
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::No), "Detener la Planta North_Farm ?");
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  EXPECT_TRUE(form->RecMenu->isVisible());
  EXPECT_TRUE(form->ReadingClientLog);
  EXPECT_EQ(Status("1"), "200 SRunning\r\n");

  Menu("STOP");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::Yes), "Detener la Planta North_Farm ?");
  EXPECT_FALSE(form->RecMenu->isVisible());
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Deteniendo...");
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  EXPECT_TRUE(service->WaitForStatus("1", "200 SStopped\r\n"));
  // The plant list, for the way back, still holds the stopped plant.
  ASSERT_TRUE(WaitFor([&] { return !form->FollowingPlantList(); }));
  EXPECT_EQ(Texts(form->ClientList), (QStringList{"Calvastro3", "East_Farm", "North_Farm", "South_Farm"}));
  // Reading went on at once, without status lines, from the first line the service holds.
  EXPECT_TRUE(form->ReadingClientLog);
  const int statusLines = Memo(0).count("***** Thread Status : ");
  ASSERT_TRUE(WaitFor([&] { return Memo(0).count("Started Plant ID : 1") >= 2; }));
  EXPECT_EQ(Memo(0).count("***** Thread Status : "), statusLines);
}

TEST_F(Controls, StopFromTheBaseThreadsConsoleStopsThePlant) {
  OpenPlant("North_Farm");
  Menu("THREAD");
  Menu("STOP");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::Yes),
            "Si detiene el thread base detendrá toda la planta." + kCRLF + "Detener la Planta North_Farm ?");
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Deteniendo...");
  EXPECT_TRUE(service->WaitForStatus("1", "200 SStopped\r\n"));
}

TEST_F(Controls, AStoppedPlantOffersItsRestart) {
  ASSERT_EQ(service->Command("stop 2"), "200 OK\r\n");
  ASSERT_TRUE(service->WaitForStatus("2", "200 SStopped\r\n"));
  ConnectToService();
  ClickItem(form->ClientList, "South_Farm");
  Click("LyClientOpen");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::No), "La planta esta detenida. Desea reiniciarla ?");
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  EXPECT_EQ(form->CurrentPage(), form->TabClientList);

  Click("LyClientOpen");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::Yes), "La planta esta detenida. Desea reiniciarla ?");
  EXPECT_FALSE(form->RecMainForm->isEnabled());
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Planta reiniciandose...refresque en unos segundos...");
  // A second later the plant list is asked for again (the plant may still be on its way back).
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabClientList && form->RecMainForm->isEnabled(); }));
  EXPECT_TRUE(service->WaitForStatus("2", "200 SRunning\r\n"));
}

TEST_F(Controls, RestartAPlantThroughTheMenu) {
  OpenPlant("North_Farm");
  Menu("PLANT");
  Menu("RESTART");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::No), "Reiniciar la Planta / Servicio North_Farm ?");
  EXPECT_TRUE(form->ReadingClientLog);
  EXPECT_TRUE(form->RecMainForm->isEnabled());

  Menu("RESTART");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::Yes), "Reiniciar la Planta / Servicio North_Farm ?");
  EXPECT_FALSE(form->ReadingClientLog);
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Planta reiniciandose...refresque en unos segundos...");
  // The list shows the plant again once it is back, with nobody asking for it.
  ASSERT_TRUE(WaitFor([&] { return form->CurrentPage() == form->TabClientList && form->RecMainForm->isEnabled(); }));
  ASSERT_TRUE(WaitFor([&] { return !form->FollowingPlantList(); }));
  EXPECT_TRUE(WaitFor([&] { return service->Runner().CountLog("Starting Plant ID : 1 (North_Farm)") >= 2; }));
  EXPECT_EQ(Texts(form->ClientList), (QStringList{"Calvastro3", "East_Farm", "North_Farm", "South_Farm"}));
}

TEST_F(Controls, TheServiceItselfIsNeverStopped) {
  ConnectToService();
  Open("Calvastro3", 4);
  Menu("PLANT");
  Menu("STOP");
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok),
            "No se puede/n detener el/las servicio/threads principal/es remotamente");
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  Menu("ATRAS");
  Menu("THREAD");
  Menu("STOP");
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok),
            "No se puede/n detener el/las servicio/threads principal/es remotamente");

  // One of its threads: asked, then refused by the service.
  SelectTab(3);
  Menu("STOP");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::No),
            "Detener el hilo/conexión MemInfo_ID:MeminfoThread ?" + kCRLF +
                "(No se pueden detener threads del servicio principal remotamente)");
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  Menu("STOP");
  Answer("ConfirmDialog", QMessageBox::Yes);
  // The refusal is told in a sentence; the reply as it came is the dialog's detail.
  QMessageBox* refusal = Dialog("MessageDialog");
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->detailedText(), "500 Invalid client name");
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok),
            "The service has no plant or thread by that name now; it may have been stopped, removed or reloaded. "
            "The plant list shows what it has.");
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  // Reading went on.
  EXPECT_TRUE(form->ReadingClientLog);
  EXPECT_EQ(service->Command("status Calvastro3 MemInfo_ID:MeminfoThread"), "200 SRunning\r\n");
}

TEST_F(Controls, APlantNamedAfterItsIdentifierCanBeStopped) {
  ConnectToService();
  ClickItem(form->ClientList, "North_Farm");
  form->OpenClient(false);
  ASSERT_TRUE(WaitFor([&] { return form->RecMainForm->isEnabled(); }));
  form->Client.Name = form->Client.objectID;  // "1_ID:1 (Solar plant north)"
  form->ShowClientThreads({});
  Menu("PLANT");
  Menu("STOP");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::Yes), "Detener la Planta 1 ?");
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Deteniendo...");
  EXPECT_TRUE(service->WaitForStatus("1", "200 SStopped\r\n"));
}

TEST_F(Controls, ReloadAnsweredNoThenYes) {
  ConnectToService();
  Open("Calvastro3", 4);
  const QString question = "Borrar la configuración local de todas las plantas " + kCRLF +
                           "y forzar el reinicio del servicio para volver a recargar" + kCRLF +
                           "los datos desde la Base de datos remota ?";
  Menu("RELOAD");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::No), question);
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  EXPECT_TRUE(form->ReadingClientLog);

  Menu("RELOAD");
  EXPECT_EQ(Answer("ConfirmDialog", QMessageBox::Yes), question);
  EXPECT_FALSE(form->ReadingClientLog);
  EXPECT_EQ(Answer("MessageDialog", QMessageBox::Ok), "Servicio reiniciandose...conecte en unos segundos...");
  EXPECT_TRUE(form->RecMainForm->isEnabled());
  EXPECT_EQ(form->CurrentPage(), form->TabClientList);
  EXPECT_TRUE(service->Runner().WaitForLog("Service restart required...", 60));
  // The list follows the service down and up again, with nobody asking for it.
  ASSERT_TRUE(WaitFor([&] { return !form->FollowingPlantList(); }));
  EXPECT_EQ(Texts(form->ClientList), (QStringList{"Calvastro3", "East_Farm", "North_Farm", "South_Farm"}));
  EXPECT_TRUE(WaitFor([&] { return service->Runner().CountLog("Starting Plant ID : 1 (North_Farm)") >= 2; }));
  EXPECT_EQ(form->CurrentPage(), form->TabClientList);
}

TEST_F(Controls, AConsoleWhoseServiceGoesAwayReturnsToThePlantList) {
  ConnectToService();
  Open("Calvastro3", 4);
  ASSERT_EQ(service->Command("reload"), "200 OK\r\n");
  ASSERT_TRUE(WaitFor([&] { return ToastShown("Desconectado..."); }));
  EXPECT_FALSE(form->ReadingClientLog);
  EXPECT_EQ(form->CurrentPage(), form->TabClientList);
  EXPECT_FALSE(form->RecMenu->isVisible());
  // The plant list asked for meanwhile comes back (or says why) and the window is usable.
  ASSERT_TRUE(WaitFor([&] { return form->RecMainForm->isEnabled(); }));
}

}  // namespace
}  // namespace calv::pontiva::test
