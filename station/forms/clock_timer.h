// A window timer on system time (platform/clock.h): single-shot or periodic, its interval in
// system milliseconds. One thread of the process sleeps on the clock until the earliest armed
// timer is due and posts the timeout to the timer's thread, where timeout() is emitted in
// whichever event loop runs (a box's or a wait's nested loop included). In the stepped mode the
// clock stays at the deadline until the window's thread has taken the timeout (or waits on
// something else), as it does for a thread asleep on the clock: the timer fires at the same
// system time at any machine speed. At speed 1 it is a timer on real time.
//
// Used and destroyed on the thread that created it; a timer destroyed, stopped or started again
// never delivers a timeout it had posted before.
#pragma once

#include <QObject>

#include <cstdint>

class ClockTimer : public QObject {
  Q_OBJECT

 public:
  explicit ClockTimer(QObject* parent = nullptr);
  ~ClockTimer() override;

  void setInterval(int system_ms) { interval_ms_ = system_ms < 0 ? 0 : system_ms; }
  int interval() const { return interval_ms_; }
  void setSingleShot(bool single) { single_shot_ = single; }
  bool isSingleShot() const { return single_shot_; }
  bool isActive() const { return active_; }

  // Arms (or re-arms) the timer for its interval from now; start(ms) sets the interval first.
  void start();
  void start(int system_ms);
  void stop();

 signals:
  void timeout();

 private:
  friend class ClockTimerScheduler;
  // The posted timeout, on the timer's thread.
  void Fire(std::uint64_t generation);

  int interval_ms_ = 0;
  bool single_shot_ = false;
  bool active_ = false;
  std::uint64_t generation_ = 0;  // counts arms and stops: a timeout posted for an older one is dropped
};
