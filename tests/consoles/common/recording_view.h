/*
 * Implements each view callback by first checking, through gtest, that the call runs on the
 * QCoreApplication's thread, then appending its arguments to a public field. A test can then drive
 * the local client and afterwards inspect what reached the window and in which order. A
 * QCoreApplication must exist before any callback, since OnGui dereferences its instance.
 */
#pragma once
// A stand-in for the local console's window: records every call the client makes, and checks
// that each comes on the GUI thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tcp_client_local.h"

namespace calv::console::test {

class RecordingView : public local::TLocalConsoleView {
 public:
  // request is "restart", "reload" or "stop", telling the three completion callbacks apart.
  struct Outcome {
    std::string request;
    bool ok;
    std::string text;
  };

  void EnableMainForm() override { OnGui(), ++enabled; }
  void UpdateRdapList(const std::vector<std::string>& list) override { OnGui(), rdapLists.push_back(list); }
  void ShowClientThreads(const std::vector<std::string>& list) override { OnGui(), threadLists.push_back(list); }
  void ShowNotRunningClient(TClientStatus status, const std::string& text) override {
    OnGui(), notRunning.emplace_back(status, text);
  }
  void show_toast(const std::string& text) override { OnGui(), toasts.push_back(text); }
  void SetThStatus(const std::string& key, const std::string& status) override {
    OnGui(), statuses.emplace_back(key, status);
  }
  void Log(const std::string& key, const std::string& line) override {
    OnGui(), lines[key].push_back(line);
    // lines groups by key and so loses the order across keys; lineCalls counts every call.
    ++lineCalls;
  }
  void showtime(const std::string& text) override { OnGui(), times.push_back(text); }
  // The comma expression runs the thread check and yields reading.
  bool IsReadingClientLog() const override { return OnGui(), reading; }
  void ReaderEnded(bool byItself) override { OnGui(), readerEnds.push_back(byItself); }
  void RestartClientDone(bool ok, const std::string& text) override { OnGui(), outcomes.push_back({"restart", ok, text}); }
  void ReloadServiceDone(bool ok, const std::string& text) override { OnGui(), outcomes.push_back({"reload", ok, text}); }
  void StopClientDone(bool ok, const std::string& text) override { OnGui(), outcomes.push_back({"stop", ok, text}); }

  int enabled = 0;
  std::vector<std::vector<std::string>> rdapLists;
  std::vector<std::vector<std::string>> threadLists;
  std::vector<std::pair<TClientStatus, std::string>> notRunning;
  std::vector<std::string> toasts;
  std::vector<std::pair<std::string, std::string>> statuses;
  std::map<std::string, std::vector<std::string>> lines;
  int lineCalls = 0;
  std::vector<std::string> times;
  // Starts true, so the client sees a view reading the log until a test clears it.
  bool reading = true;
  std::vector<bool> readerEnds;
  std::vector<Outcome> outcomes;

 private:
  // Uses EXPECT because gtest's ASSERT may only appear in functions returning void; returning int
  // lets it lead a comma expression in every override.
  static int OnGui() {
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    return 0;
  }
};

}  // namespace calv::console::test
