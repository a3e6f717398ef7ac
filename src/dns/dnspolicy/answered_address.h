// Which address of an upstream's name last took a connection: the next
// exchange tries it first, so that a dead address among the name's costs
// one failed connect, not one per query, for as long as the name's answer
// stays the same.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tessaro::dnspolicy {

class AnsweredAddress {
 public:
  // `addresses` (the name's answer) in the order to try them: the one that
  // answered last moved to the front, when it answered for this same set
  // of addresses; otherwise as they are.
  std::vector<std::string> ordered(std::vector<std::string> addresses) const;
  // `address`, one of `addresses`, took the connection.
  void remember(const std::string& address, const std::vector<std::string>& addresses);

 private:
  mutable std::mutex mu_;
  std::string address_;
  std::vector<std::string> answer_;  // sorted: the set it answered for
};

}  // namespace tessaro::dnspolicy
