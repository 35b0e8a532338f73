// The tile view of the local console: the start page with its icon menu, the instance list
// and the plant list, and what their tiles do.
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "form_parts.h"
#include "main_form.h"

namespace calv::pontiva {

namespace {

// Items of the instance and plant lists: the text with its detail below, 40 pixels high.
class DetailDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The style first draws the item's background and selection with the text cleared; then the name
  // is drawn bold in the upper half and the detail smaller in the lower half. With a 40-pixel
  // item, the 2-pixel vertical inset leaves 36 pixels, or two 18-pixel bands.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString detail = index.data(kDetailRole).toString();
    opt.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, p, opt.widget);
    const QRect r = option.rect.adjusted(8, 2, -8, -2);
    // The pens follow the selection state so that both lines stay readable on the highlight
    // colour.
    const bool selected = option.state & QStyle::State_Selected;
    p->save();
    p->setPen(selected ? option.palette.highlightedText().color() : option.palette.text().color());
    QFont bold = option.font;
    bold.setBold(true);
    p->setFont(bold);
    p->drawText(QRect(r.left(), r.top(), r.width(), r.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                index.data(Qt::DisplayRole).toString());
    QFont small = option.font;
    // The detail is drawn at 85% of the item's point size.
    small.setPointSizeF(option.font.pointSizeF() * 0.85);
    p->setFont(small);
    p->setPen(selected ? option.palette.highlightedText().color() : option.palette.placeholderText().color());
    p->drawText(QRect(r.left(), r.top() + r.height() / 2, r.width(), r.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                detail);
    p->restore();
  }
  // The width comes from the base delegate; the height is fixed so every row matches the paint
  // bands.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kListItemHeight};
  }
};

// The tag holds what a click acts on (host:port for instances, objectID for plants), and the
// detail is the second line. The caller adds the item to a list, which then owns it.
QListWidgetItem* NewListItem(const QString& text, const QString& tag, const QString& detail) {
  auto* item = new QListWidgetItem(text);
  item->setData(kTagStringRole, tag);
  item->setData(kDetailRole, detail);
  item->setSizeHint(QSize(0, kListItemHeight));
  return item;
}

QLabel* HeaderLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setMinimumHeight(40);
  label->setStyleSheet("QLabel { background: #cfd8dc; color: #263238; font-weight: bold; padding-left: 10px; }");
  return label;
}

}  // namespace

// Uses the RDIP and RDPort that ConnectClick checked; the reply goes to SelectClients, which fills
// and shows the plant list.
void TMainForm::RequestPlantList() {
  TCPClient->GetClients(S(RDIP), RDPort, [this](const std::vector<std::string>& l) { SelectClients(l); });
}

QWidget* TMainForm::BuildMenuPage() {
  auto* page = new QWidget;
  page->setObjectName("TabMenu");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  auto* top = HeaderLabel("LbTabMenuTop", "", page);
  OnClick(top, [this] { CabeceraClick(); });
  v->addWidget(top);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(16, 16, 16, 16);
  for (int i = 0; i < kIconMenuItems; ++i) {
    // These object names are the ones TMenu's constructor looks up for an icon menu, one set per
    // tile.
    auto* tile = new TTile(QString("LyTabMenu%1").arg(i), "", "", page, true);
    tile->Image()->setObjectName(QString("ImTabMenu%1").arg(i));
    tile->Label()->setObjectName(QString("LbTabMenu%1").arg(i));
    tile->setFrameShape(QFrame::StyledPanel);
    tile->setFixedSize(150, 100);
    // The slot is read from the "Tag" property at click time; a tile without that property reads
    // as slot 0.
    OnClick(tile, [this, tile] { IconMenu->SubmenuClicked(tile->property("Tag").toInt()); });
    // Four columns: tile 5 goes to row 1, column 1, so the 12 tiles fill 3 rows.
    grid->addWidget(tile, i / 4, i % 4, Qt::AlignLeft | Qt::AlignTop);
  }
  // The stretch on the empty fifth column keeps the tiles packed to the left.
  grid->setColumnStretch(4, 1);
  v->addLayout(grid);
  v->addStretch(1);
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(16, 4, 16, 8);
  auto* appName = new QLabel("Service Console", page);
  // LoadMenus reads LbAppName and LbVertipe to build the main menu header.
  appName->setObjectName("LbAppName");
  auto* version = new QLabel(page);
  version->setObjectName("LbVertipe");
  // LoadMenus shows this tile in icon submenus and hides it on the main menu.
  auto* back = new TTile("LyTabMenuBack", "back", "ATRAS", page);
  back->setFrameShape(QFrame::StyledPanel);
  OnClick(back, [this] { MenuBackClick(); });
  bottom->addWidget(appName);
  bottom->addWidget(version);
  bottom->addStretch(1);
  bottom->addWidget(back);
  v->addLayout(bottom);
  return page;
}

QWidget* TMainForm::BuildConnectPage() {
  auto* page = new QWidget;
  page->setObjectName("TabConnect");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  auto* top = HeaderLabel("LbConnectTop", "Conexion:", page);
  OnClick(top, [this] { CabeceraClick(); });
  v->addWidget(top);
  RdapList = new QListWidget(page);
  RdapList->setObjectName("RdapList");
  RdapList->setItemDelegate(new DetailDelegate(RdapList));
  v->addWidget(RdapList, 1);
  auto* bottom = new QHBoxLayout;
  auto* back = new TTile("LyConnectBack", "", "ATRAS", page);
  auto* connectTile = new TTile("LyConnect1", "", "CONECTAR", page);
  for (TTile* t : {back, connectTile}) t->setFrameShape(QFrame::StyledPanel);
  back->Image()->SetImage("back");
  connectTile->Image()->SetImage("program");
  OnClick(back, [this] { BackClick(); });
  OnClick(connectTile, [this] { ConnectClick(); });
  bottom->addWidget(back);
  bottom->addStretch(1);
  bottom->addWidget(connectTile);
  v->addLayout(bottom);
  return page;
}

QWidget* TMainForm::BuildClientListPage() {
  auto* page = new QWidget;
  page->setObjectName("TabClientList");
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  ServerInfo = HeaderLabel("ServerInfo", "", page);
  OnClick(ServerInfo, [this] { CabeceraClick(); });
  v->addWidget(ServerInfo);
  SearchBox = new QLineEdit(page);
  SearchBox->setObjectName("SearchBox");
  SearchBox->setClearButtonEnabled(true);
  SearchBox->setPlaceholderText("Filter plants by name");
  // The filter is reapplied on every edit, including the clear done by SelectClients.
  connect(SearchBox, &QLineEdit::textChanged, this, [this](const QString& t) { ClientListFilter(t); });
  v->addWidget(SearchBox);
  ClientList = new QListWidget(page);
  ClientList->setObjectName("ClientList");
  ClientList->setItemDelegate(new DetailDelegate(ClientList));
  v->addWidget(ClientList, 1);
  auto* bottom = new QHBoxLayout;
  auto* back = new TTile("LyClientBack", "back", "ATRAS", page);
  auto* open = new TTile("LyClientOpen", "display_gr", "CONSULTAR", page);
  auto* refresh = new TTile("LyClientRefresh", "reconnect_gr", "REFRESCAR", page);
  auto* save = new TTile("LyClientSave", "save", "GUARDAR LOG", page);
  for (TTile* t : {back, open, refresh, save}) t->setFrameShape(QFrame::StyledPanel);
  OnClick(back, [this] { ShowPage(TabConnect); });
  OnClick(open, [this] { OpenClient(false); });
  OnClick(refresh, [this] { RefreshClick(); });
  OnClick(save, [this] { SaveLogClick(); });
  bottom->addWidget(back);
  bottom->addStretch(1);
  bottom->addWidget(open);
  bottom->addWidget(refresh);
  bottom->addWidget(save);
  v->addLayout(bottom);
  return page;
}

// ---------------------------------------------------------------------------------------
// Instances and plants.

void TMainForm::UpdateRdapList(const std::vector<std::string>& list) {
  // Given lines come first and LocalServers after them. The stable sort by name keeps that order
  // among equal names, and the tag is the parsed host:port that ConnectClick splits.
  RdapList->clear();
  QStringList lines;
  for (const auto& l : list) lines << Q(l);
  lines << LocalServers;
  std::vector<QListWidgetItem*> items;
  for (const QString& line : lines) {
    const Tdata d = console::ParseIdentityLine(S(line));
    items.push_back(NewListItem(Q(d.Name), Q(d.HostPort), Q(d.txt) + " on " + Q(d.HostPort)));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const QListWidgetItem* a, const QListWidgetItem* b) { return a->text() < b->text(); });
  for (auto* item : items) RdapList->addItem(item);
  // The first row is preselected so that CONECTAR works without a click.
  if (RdapList->count() > 0) RdapList->setCurrentRow(0);
  ShowPage(TabConnect);
}

// Returns null when nothing is current, or when the current item is unselected, hidden by the
// filter or has empty text.
QListWidgetItem* TMainForm::SelectedItem(QListWidget* list) const {
  QListWidgetItem* item = list->currentItem();
  if (item == nullptr || !item->isSelected() || item->isHidden() || item->text().isEmpty()) return nullptr;
  return item;
}

void TMainForm::ConnectClick() {
  RDIP.clear();
  QListWidgetItem* item = SelectedItem(RdapList);
  if (item == nullptr) {
    show_toast(QString("Seleccione una instancia de la lista..."));
    return;
  }
  // The tag is "host:port"; missing pieces come back as empty strings from value().
  const QStringList pieces = item->data(kTagStringRole).toString().split(':');
  RDIP = pieces.value(0);
  const QString portText = pieces.value(1);
  // Only a plain decimal port number of TCP counts; anything else would connect somewhere
  // the operator did not mean.
  static const QRegularExpression kDecimal("^[0-9]{1,5}$");
  // "8080" gives 8080. "80a" and "123456" fail the pattern and give 0; "99999" passes the pattern
  // and is then refused by the range check.
  const int port = kDecimal.match(portText).hasMatch() ? portText.toInt() : 0;
  if (port < 1 || port > 65535) {
    show_Message("Puerto IP incorrecto");
    return;
  }
  RDPort = port;
  // RDIP was cleared at the start, so any failed attempt leaves it empty.
  if (RDIP.isEmpty()) {
    show_Message("Direccion IP incorrecta");
    return;
  }
  LbTime->clear();
  show_toast(QString("Conectando con el servidor...."));
  RequestPlantList();
  // The form stays disabled while the plant list is awaited; it is not re-enabled here.
  RecMainForm->setEnabled(false);
}

void TMainForm::SelectClients(const std::vector<std::string>& list) {
  // Clearing the search first means a new plant list starts unfiltered.
  SearchBox->clear();
  FillClientList(list, false);
  ShowPage(TabClientList);
}

void TMainForm::FillClientList(const std::vector<std::string>& list, bool keepSelection) {
  QListWidgetItem* current = ClientList->currentItem();
  // With keepSelection, the objectID tag of the current item is remembered and matched again after
  // the rebuild.
  const QString selected = keepSelection && current != nullptr ? current->data(kTagStringRole).toString() : QString();
  ServerInfo->setText(Q(console::ShownServerVersion(TCPClient->ServerVersion())));
  ClientList->setSortingEnabled(false);
  ClientList->clear();
  std::vector<QListWidgetItem*> items;
  QListWidgetItem* service = nullptr;
  for (const auto& line : list) {
    const Tdata d = console::ParseIdentityLine(line);
    auto* item = NewListItem(Q(d.Name), Q(d.objectID), Q(d.txt));
    // The service's own thread is kept out of the sort and placed at row 0 afterwards; if several
    // lines match, the last one is kept and the earlier items are deleted.
    if (Q(d.txt).contains("Main service Thread")) {
      delete service;
      service = item;
    } else {
      items.push_back(item);
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const QListWidgetItem* a, const QListWidgetItem* b) {
    return a->text().compare(b->text(), Qt::CaseInsensitive) < 0;
  });
  for (auto* item : items) ClientList->addItem(item);
  if (service != nullptr) ClientList->insertItem(0, service);
  int row = 0;
  // The last item with a matching tag wins; with no match, or nothing remembered, row 0 is
  // selected.
  for (int i = 0; i < ClientList->count() && !selected.isEmpty(); ++i) {
    if (ClientList->item(i)->data(kTagStringRole).toString() == selected) row = i;
  }
  if (ClientList->count() > 0) ClientList->setCurrentRow(row);
  // Reapplying the current search text may hide the chosen row, in which case ClientListFilter
  // clears the current item.
  ClientListFilter(SearchBox->text());
}

void TMainForm::ClientListFilter(const QString& text) {
  for (int i = 0; i < ClientList->count(); ++i) {
    QListWidgetItem* item = ClientList->item(i);
    // An empty filter text is contained in every name, so it shows all items.
    item->setHidden(!item->text().contains(text, Qt::CaseInsensitive));
  }
  QListWidgetItem* current = ClientList->currentItem();
  // Clearing the current item means no hidden plant stays as the one acted on.
  if (current != nullptr && current->isHidden()) ClientList->setCurrentItem(nullptr);
}

void TMainForm::RefreshClick() {
  RequestPlantList();
  RecMainForm->setEnabled(false);
}

void TMainForm::SaveLogClick() {
  show_Message("Se guardaran en la carpeta " + LogPath + kCRLF +
                   "todos los threads de la planta mientras no se salga de la pestaña " + kCRLF +
                   "de consola de la planta seleccionada hasta un maximo de 24hs.",
               [this] {
                 // Runs after the operator closes the message and waits 500 ms; it then starts the
                 // save period and clears the folder before opening the plant with saving on.
                 QTimer::singleShot(500, this, [this] {
                   SaveStarted = Now();
                   SaveFolder.clear();
                   OpenClient(true);
                 });
               });
}

// Copies the selected row into Client and asks the service for that plant's threads, while the
// save flag controls the saving icon.
void TMainForm::OpenClient(bool save) {
  QListWidgetItem* item = SelectedItem(ClientList);
  if (item == nullptr) {
    show_toast(QString("Seleccione un cliente de la lista..."));
    return;
  }
  SaveToDisk = save;
  ImSaving->setVisible(save);
  // Client is reset first so no field of the previously opened plant carries over.
  Client = Tdata{};
  Client.Name = S(item->text());
  Client.objectID = S(item->data(kTagStringRole).toString());
  Client.txt = S(item->data(kDetailRole).toString());
  show_toast("Obteniendo threads del cliente " + Q(Client.Name));
  TCPClient->GetClientsThreads(Client.objectID);
  RecMainForm->setEnabled(false);
}

void TMainForm::ShowNotRunningClient(TClientStatus status, const std::string& text) {
  switch (status) {
    case TClientStatus::SDisabled:
      show_toast(QString("La planta esta deshabilitada en la BD Remota"));
      break;
    case TClientStatus::SStopped:
      // Without ASyncService a stopped plant gets no prompt at all.
      if (!ASyncService) break;
      ASyncService->Ask(
          "La planta esta detenida. Desea reiniciarla ?",
          [this] {
            RecMainForm->setEnabled(false);
            StopreadingThread();
            TCPClient->RestartClient(Client.objectID);
          },
          {});
      break;
    default:
      // With no text there is only a generic retry message; otherwise the text goes to ShowOutcome
      // as a failure.
      if (text.empty()) {
        show_Message("Reintente...");
      } else {
        ShowOutcome(false, {}, text, {});
      }
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Clicks bound to the pages.

void TMainForm::BackClick() { IconMenu->Goback(); }

// On the icon main menu, the back tile closes the form instead of stepping back.
void TMainForm::MenuBackClick() {
  if (IconMenu->GetCurrentMenu() != "MnMainMenu") {
    IconMenu->Goback();
  } else {
    close();
  }
}

// Every page header toggles the drop-down menu, not the icon menu.
void TMainForm::CabeceraClick() { DropMenu->MainMenuClicked(); }

}  // namespace calv::pontiva
