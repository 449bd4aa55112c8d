// One QApplication for a test program that drives real windows (offscreen), created before the
// first test and kept until the program ends. Include from exactly one file of a test program,
// or from several: the environment registers once.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>
#include <cstdlib>
#include <string>

namespace qttest {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QApplication::instance() == nullptr) {
      setenv("QT_QPA_PLATFORM", "offscreen", 0);
      static int argc = 1;
      static char name[] = "test";
      static char* argv[] = {name, nullptr};
      app_ = new QApplication(argc, argv);
    }
  }
  // The application lives until the process ends: windows destroyed by static objects after
  // the tests still find it.

 private:
  QApplication* app_ = nullptr;
};

inline const bool kQtAppRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);
  return true;
}();

// Saves a picture of the window as <build>/screenshots/<name>.png; returns the path ("" on failure).
inline std::string SaveScreenshot(QWidget& window, const std::string& name) {
#ifdef QX_SCREENSHOT_DIR
  const QString folder = QStringLiteral(QX_SCREENSHOT_DIR);
#else
  const QString folder = QDir::currentPath() + "/screenshots";
#endif
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  if (!window.grab().save(path)) return {};
  return path.toStdString();
}

}  // namespace qttest
