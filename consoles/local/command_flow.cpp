// The command flow of the local console: a plant or service control is confirmed, sent, its
// outcome told in plain words, and the plant list kept in step with what the service has
// afterwards.
#include <QListWidget>
#include <QTimer>

#include "form_parts.h"
#include "main_form.h"
#include "reply_text.h"

namespace calv::pontiva {

namespace {

// After a control the plant list is asked for again every second until it shows what the
// control leaves behind, within a bound: a plant restarts within seconds, while a reload
// stops the whole service and starts it again.
constexpr int kFollowEveryMs = 1000;
constexpr int kFollowRestartTries = 30;
constexpr int kFollowReloadTries = 120;

bool HoldsAll(const std::vector<std::string>& lines, const QStringList& plants) {
  QStringList listed;
  for (const auto& line : lines) listed << Q(console::ParseIdentityLine(line).objectID);
  for (const QString& p : plants) {
    if (!listed.contains(p)) return false;
  }
  return true;
}

}  // namespace

void TMainForm::ConfirmControl(const QString& question, std::function<void()> send) {
  RecMainForm->setEnabled(false);
  ASyncService->Ask(
      question,
      [this, send = std::move(send)] {
        DropMenu->MenuHideShow(true);
        StopreadingThread();
        send();
      },
      [this] { RecMainForm->setEnabled(true); });
}

void TMainForm::ShowOutcome(bool ok, const QString& okText, const std::string& error, std::function<void()> onClose) {
  if (ok) {
    show_Message(okText, std::move(onClose));
    return;
  }
  const TPlainReply plain = ExplainReply(error);
  show_Message(Q(plain.sentence), std::move(onClose), Q(plain.detail));
}

void TMainForm::RestartClientDone(bool ok, const std::string& text) {
  const QString plant = Q(Client.objectID);
  ShowOutcome(ok, "Planta reiniciandose...refresque en unos segundos...", text, [this, plant] {
    // The plant leaves the service's list while it restarts; the list follows it back.
    ClientList->clear();
    RecMainForm->setEnabled(true);
    ShowPage(TabClientList);
    FollowPlantList({plant}, kFollowRestartTries, kFollowEveryMs, false);
  });
}

void TMainForm::ReloadServiceDone(bool ok, const std::string& text) {
  const QStringList plants = ListedPlants();
  ShowOutcome(ok, "Servicio reiniciandose...conecte en unos segundos...", text, [this, ok, plants] {
    RecMainForm->setEnabled(true);
    if (!ok) {
      ShowPage(TabConnect);
      return;
    }
    // The service goes away and comes back with its plants: the list follows it, first
    // down, then up until every plant it had is there again.
    ClientList->clear();
    ShowPage(TabClientList);
    show_toast(QString("Waiting for the service to start again..."));
    FollowPlantList(plants, kFollowReloadTries, kFollowEveryMs, true);
  });
}

void TMainForm::StopClientDone(bool ok, const std::string& text) {
  StartReadingThread(true);
  if (ok) {
    show_Message("Deteniendo...", [this] {
      RecMainForm->setEnabled(true);
      DropMenu->MenuHideShow(true);
    });
  } else {
    RecMainForm->setEnabled(true);
    ShowOutcome(false, {}, text, {});
  }
  // A stopped plant stays listed; the list is brought up to date for the way back.
  FollowPlantList({}, 1, 0, false);
}

QStringList TMainForm::ListedPlants() const {
  QStringList out;
  for (int i = 0; i < ClientList->count(); ++i) out << ClientList->item(i)->data(kTagStringRole).toString();
  return out;
}

void TMainForm::FollowPlantList(QStringList expected, int tries, int delayMs, bool untilGone) {
  const int generation = ++followGeneration_;
  followingList_ = true;
  QTimer::singleShot(delayMs, this, [this, generation, expected, tries, untilGone] {
    if (generation != followGeneration_ || !TCPClient) return;
    TCPClient->FetchClients([this, generation, expected, tries, untilGone](const std::vector<std::string>& list,
                                                                            const std::string& error) {
      if (generation != followGeneration_) return;
      if (!list.empty()) FillClientList(list, true);
      const bool complete = !list.empty() && HoldsAll(list, expected);
      // A reload is seen through only once the service has been away.
      const bool stillUp = untilGone && complete;
      if (complete && !stillUp) {
        followingList_ = false;
      } else if (tries > 1) {
        FollowPlantList(expected, tries - 1, kFollowEveryMs, stillUp);
      } else {
        followingList_ = false;
        if (list.empty()) show_toast(error.empty() ? std::string(console::kNoClients) : error);
      }
    });
  });
}

}  // namespace calv::pontiva
