// Pontiva: the local console of the meter-reading service.
#include <QApplication>

#include "main_form.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Pontiva");
  calv::pontiva::TMainForm form;
  form.show();
  return QApplication::exec();
}
