/*
 * Builds the about dialog: a fixed-size form covered by a label that holds a picture painted at
 * run time, a gradient with the program's name. A second label, holding the console name and
 * GetAppVersion, is placed over the lower left of the picture.
 */
#include "management/about_box.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

#include "management/texts.h"

namespace calv::mgmt {

namespace {

// The picture is drawn rather than shipped: a lavender gradient with the program's name.
QPixmap Picture() {
  QPixmap pixmap(400, 198);
  QPainter p(&pixmap);
  QLinearGradient g(0, 0, 400, 198);
  g.setColorAt(0, QColor(88, 72, 140));
  g.setColorAt(1, QColor(170, 156, 214));
  p.fillRect(pixmap.rect(), g);
  p.setPen(Qt::white);
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(30);
  f.setBold(true);
  p.setFont(f);
  // The name's text box starts at x 48, the same left edge as LabelVersion.
  p.drawText(QRect(48, 40, 340, 60), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Calvastro3"));
  return pixmap;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent) : TForm(parent) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("Acerca De"));
  setFixedSize(398, 197);
  Image = new QLabel(this);
  Image->setGeometry(0, 0, 400, 198);
  Image->setPixmap(Picture());
  LabelVersion = new QLabel(QStringLiteral("Calvastro3Console") + GetAppVersion(), this);
  LabelVersion->setObjectName(QStringLiteral("LabelVersion"));
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(12);
  LabelVersion->setFont(f);
  // White text on a transparent background lets the gradient show through behind the version.
  LabelVersion->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  LabelVersion->move(48, 143);
  // The label is placed by move and not by a layout, so adjustSize sizes it to its text and font.
  LabelVersion->adjustSize();
}

}  // namespace calv::mgmt
