// A UDP name server on 127.0.0.1 (in the calling thread's namespace) that
// answers every A question with one A record (or the records it is given,
// or what its reply makes), every other question with no record, and
// counts the questions.
// Stopped and joined by the destructor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"

namespace tessaro::fakes {

class TinyDnsServer {
 public:
  // The reply to one question (its bytes as received); empty: none is sent.
  using Reply = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& question)>;

  // `answer`: the four octets of the A record every question gets.
  explicit TinyDnsServer(std::array<uint8_t, 4> answer = {127, 0, 0, 1});
  // The same on a datagram socket the caller bound (another address, a
  // device, another namespace).
  TinyDnsServer(LoopbackSocket socket, std::array<uint8_t, 4> answer);
  // Every question gets all of `answers`, in this order; with none the
  // server takes the questions and never answers (a server that is down).
  TinyDnsServer(LoopbackSocket socket, std::vector<std::array<uint8_t, 4>> answers);
  // Every question gets what `reply` makes of it.
  TinyDnsServer(LoopbackSocket socket, Reply reply);
  ~TinyDnsServer();
  TinyDnsServer(const TinyDnsServer&) = delete;
  TinyDnsServer& operator=(const TinyDnsServer&) = delete;

  std::string addr() const { return socket_.hostPort(); }
  uint16_t port() const { return socket_.port; }
  int questions() const { return questions_.load(); }

 private:
  LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// A name server that answers every question the same way without a usable
// record: the name does not exist, the question failed, is not supported or
// was refused, or an answer too long for UDP (which a resolver asks again over TCP, where
// nothing listens).
class FailingDnsServer : public TinyDnsServer {
 public:
  enum class Answer { NoSuchName, ServerFailure, NotImplemented, Refused, Oversized };
  explicit FailingDnsServer(Answer answer, LoopbackSocket socket = openLoopbackSocket(SOCK_DGRAM));
};

inline constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;

// A name server that answers only the questions of `type` and takes the
// other family's without ever answering (as some resolvers and filters do
// with AAAA): one record of `address` (4 or 16 bytes), or with none the
// answer that the name does not exist.
TinyDnsServer answeringOnly(uint16_t type, std::vector<uint8_t> address,
                            LoopbackSocket socket = openLoopbackSocket(SOCK_DGRAM));

}  // namespace tessaro::fakes
