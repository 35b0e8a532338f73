#pragma once
// The about box: a picture with one line of text over it.

#include <QDialog>
#include <QLabel>

#include "management/form_helpers.h"

namespace calv::mgmt {

class TAboutBox : public TForm {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* parent = nullptr);

  QLabel* Image;
  QLabel* LabelVersion;
};

}  // namespace calv::mgmt
