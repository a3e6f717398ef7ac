// The message loop's account of SSTP protocol errors: they are weighed
// against successfully read messages instead of ending the connection.
#pragma once

#include <chrono>

namespace tessaro {

class ProtocolErrorAccount {
 public:
  struct ErrorOutcome {
    int count = 0;              // the protocol error count after this error
    bool countFolded = false;   // passed 200 and was folded back to 100 ("still usable")
    bool pause = false;         // more than 10 in a row: pause 100 ms
  };
  struct SuccessOutcome {
    bool reduced = false;  // 20 good messages halved the count
    int before = 0;
    int after = 0;
  };

  static constexpr int kFoldAbove = 200;
  static constexpr int kFoldTo = 100;
  static constexpr int kConsecutiveBeforePause = 10;
  static constexpr int kSuccessesToHalve = 20;
  static constexpr std::chrono::milliseconds kPause{100};

  ErrorOutcome onProtocolError() {
    ErrorOutcome out;
    ++errors_;
    if (errors_ > kFoldAbove) {
      out.count = errors_;
      out.countFolded = true;
      errors_ = kFoldTo;
    } else {
      out.count = errors_;
    }
    ++consecutive_;
    successes_ = 0;
    if (consecutive_ > kConsecutiveBeforePause) {
      out.pause = true;
      consecutive_ = 0;
    }
    return out;
  }

  // A message read without error (before it is handled).
  SuccessOutcome onMessageRead() {
    SuccessOutcome out;
    ++successes_;
    if (successes_ >= kSuccessesToHalve && errors_ > 0) {
      out.reduced = true;
      out.before = errors_;
      errors_ /= 2;
      out.after = errors_;
      successes_ = 0;
    }
    return out;
  }

  // The message was handled: the run of consecutive errors is over.
  void onMessageHandled() { consecutive_ = 0; }

  int errors() const { return errors_; }
  int consecutive() const { return consecutive_; }

 private:
  int errors_ = 0;
  int consecutive_ = 0;
  int successes_ = 0;
};

}  // namespace tessaro
