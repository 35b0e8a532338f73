#include "management/form_helpers.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "management/texts.h"

namespace calv::mgmt {

TForm::~TForm() { DisconnectControls(this); }

void DisconnectControls(QWidget* window) {
  for (QObject* control : window->findChildren<QObject*>()) QObject::disconnect(control, nullptr, window, nullptr);
}

QComboBox* MakeCombo(QWidget* parent, const char* name, const QString& hint, const QStringList& items) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->addItems(items);
  combo->lineEdit()->setPlaceholderText(hint);
  ClearCombo(combo);
  return combo;
}

QComboBox* CaptionedCombo(QGroupBox* box, const QString& caption, const char* name, const QString& hint,
                          const QStringList& items) {
  QComboBox* combo = MakeCombo(box, name, hint, items);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(new QLabel(caption, box));
  layout->addWidget(combo);
  return combo;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, const QString& hint) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setPlaceholderText(hint);
  return edit;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

QDateEdit* DatePicker(QWidget* parent, const char* name) {
  auto* picker = new QDateEdit(parent);
  picker->setObjectName(QString::fromLatin1(name));
  picker->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
  picker->setCalendarPopup(true);
  return picker;
}

QWidget* ScrollingBody(QWidget* window, QLayout* footer) {
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(window);
  area->setObjectName(QStringLiteral("ScrollArea"));
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(area);
  body->setObjectName(QStringLiteral("Body"));
  area->setWidget(body);
  outer->addWidget(area, 1);
  if (footer != nullptr) {
    footer->setContentsMargins(9, 0, 9, 9);
    outer->addLayout(footer);
  }
  return body;
}

QString FlagText(const QCheckBox* box) { return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0"); }

void SetUpReadOnlyGrid(QTableWidget* grid, QObject* context, std::function<void()> applyWidths) {
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setDefaultSectionSize(20);
  grid->setWordWrap(false);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  grid->horizontalHeader()->setStyleSheet(
      QStringLiteral("QHeaderView::section { background-color: rgb(192,192,192); border: none; "
                     "border-right: 1px solid gray; border-bottom: 1px solid gray; padding: 2px; }"));
  QObject::connect(grid->horizontalHeader(), &QHeaderView::sectionResized, context,
                   [context, applyWidths] { QTimer::singleShot(0, context, applyWidths); });
}

void EmptyCells(QTableWidget* grid) {
  for (int r = 0; r < grid->rowCount(); ++r) {
    for (int c = 0; c < grid->columnCount(); ++c) grid->setItem(r, c, new QTableWidgetItem());
  }
}

void OnUserChange(QComboBox* combo, QObject* context, std::function<void()> fn) {
  QObject::connect(combo, &QComboBox::activated, context, [fn] { fn(); });
  QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, context, [fn] { fn(); });
}

void OnUserPick(QComboBox* combo, QObject* context, std::function<void()> fn) {
  QObject::connect(combo, &QComboBox::activated, context, [fn] { fn(); });
}

void ClearCombo(QComboBox* combo) {
  combo->setCurrentIndex(-1);
  combo->setEditText(QString());
}

QString ItemId(const QComboBox* combo) { return IDPlantaSeleccionada(combo->currentText()); }

QString RequiredItemId(const QComboBox* combo) {
  if (combo->currentText().isEmpty()) throw ActionError(QStringLiteral("List index out of bounds (0)"));
  return ItemId(combo);
}

}  // namespace calv::mgmt
