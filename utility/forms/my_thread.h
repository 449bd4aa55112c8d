// TMyThread: the worker a refresh starts for its drive. It reads the bad-block information and
// the UART log and reports to the window through queued signals, each tagged with the refresh
// that started it, so that the window drops what a stopped worker still had on its way.
// Freeing a worker asks it to stop and waits for it; the worker never waits for the window, so
// the wait cannot deadlock.
#pragma once

#include <QString>
#include <QThread>
#include <cstdint>

#include "platform/thread_control.h"
#include "utility/core/refresh.h"

class TMyThread : public QThread {
  Q_OBJECT

 public:
  TMyThread(ellisk::DriveContext context, ellisk::BadBlockStep bad_blocks, quint64 refresh);
  // Stop request, then wait until the sequence has returned.
  ~TMyThread() override;

  void Stop() { stop_.Request(); }
  quint64 Refresh() const { return refresh_; }
  const ellisk::DriveContext& Context() const { return context_; }

 signals:
  void ShowBadBlockSummary(quint64 refresh, QString text);
  void ShowDetailedBadBlockInfo(quint64 refresh, QString text);
  void ShowUartLog(quint64 refresh, QString text);
  void ShowMessage(quint64 refresh, QString text);
  // Another drive answered at the listed position after a read: nothing of it is shown or saved.
  void DriveChanged(quint64 refresh, QString text);

 protected:
  void run() override;

 private:
  ellisk::DriveContext context_;
  ellisk::BadBlockStep bad_blocks_;
  quint64 refresh_;
  platform::StopSignal stop_;
};
