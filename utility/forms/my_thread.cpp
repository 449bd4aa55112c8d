/*
 * Runs one drive's worker sequence on its own thread and turns each text it reports into a signal
 * carrying the refresh number.
 */
#include "utility/forms/my_thread.h"

TMyThread::TMyThread(ellisk::DriveContext context, ellisk::BadBlockStep bad_blocks, quint64 refresh)
    : context_(std::move(context)), bad_blocks_(std::move(bad_blocks)), refresh_(refresh) {}

// The wait must come before the members go, because run() uses context_, bad_blocks_ and stop_
// until it returns.
TMyThread::~TMyThread() {
  Stop();
  wait();
}

void TMyThread::run() {
  platform::ScopedStopSignal bind(stop_);
  // Drive texts are single-byte; each byte shows as its own character.
  auto text = [](const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); };
  ellisk::WorkerSinks sinks;
  sinks.bad_block_summary = [&](const std::string& s) { emit ShowBadBlockSummary(refresh_, text(s)); };
  sinks.detailed_bad_block_info = [&](const std::string& s) { emit ShowDetailedBadBlockInfo(refresh_, text(s)); };
  sinks.uart_log = [&](const std::string& s) { emit ShowUartLog(refresh_, text(s)); };
  sinks.message = [&](const std::string& s) { emit ShowMessage(refresh_, text(s)); };
  sinks.drive_changed = [&](const std::string& s) { emit DriveChanged(refresh_, text(s)); };
  // The sequence polls stop_ through the lambda, so a stop takes effect at its next check.
  ellisk::RunWorker(context_, bad_blocks_, [this] { return stop_.Requested(); }, sinks);
}
