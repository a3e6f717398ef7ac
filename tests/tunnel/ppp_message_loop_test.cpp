/*
 * Drives ProtocolErrorAccount with errors, read messages and handled messages, and checks what it
 * reports back. The account keeps a total, halved once it passes 200 or after 20 good reads in a
 * row, and a separate run of consecutive errors that asks for a pause at eleven. Tests start from
 * a fresh account, so the order of calls within a test is its whole input.
 */
#include "tunnel/ppp/ppp_message_loop.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(ProtocolErrorAccount, FoldsTheCountAfterTwoHundredAndOneErrors) {
  ProtocolErrorAccount acc;
  int pauses = 0;
  ProtocolErrorAccount::ErrorOutcome last;
  for (int i = 1; i <= 201; ++i) {
    last = acc.onProtocolError();
    if (i < 201) {
      EXPECT_FALSE(last.countFolded) << i;
    }
    if (last.pause) ++pauses;
  }
  EXPECT_TRUE(last.countFolded);
  EXPECT_EQ(last.count, 201);
  EXPECT_EQ(acc.errors(), 100);
  EXPECT_EQ(pauses, 201 / 11) << "every 11th consecutive error pauses once";
}

TEST(ProtocolErrorAccount, PausesOnTheEleventhConsecutiveErrorOnly) {
  ProtocolErrorAccount acc;
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(acc.onProtocolError().pause);
  EXPECT_TRUE(acc.onProtocolError().pause);
  EXPECT_EQ(acc.consecutive(), 0);
  // Five errors stand in the run here; if the handled message did not clear them, the sixth error
  // below would be the eleventh and pause.
  for (int i = 0; i < 5; ++i) acc.onProtocolError();
  acc.onMessageRead();
  acc.onMessageHandled();
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(acc.onProtocolError().pause) << "a handled message restarts the run";
}

TEST(ProtocolErrorAccount, HalvesTheCountAfterTwentyGoodMessages) {
  ProtocolErrorAccount acc;
  for (int i = 0; i < 7; ++i) acc.onProtocolError();
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(acc.onMessageRead().reduced);
  auto out = acc.onMessageRead();
  EXPECT_TRUE(out.reduced);
  EXPECT_EQ(out.before, 7);
  EXPECT_EQ(out.after, 3);
  EXPECT_EQ(acc.errors(), 3);
}

TEST(ProtocolErrorAccount, AnErrorRestartsTheRunOfGoodMessages) {
  ProtocolErrorAccount acc;
  acc.onProtocolError();
  // One read short of a reduction, so the next error has a run to cancel.
  for (int i = 0; i < 19; ++i) acc.onMessageRead();
  acc.onProtocolError();
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(acc.onMessageRead().reduced);
  EXPECT_TRUE(acc.onMessageRead().reduced);
}

TEST(ProtocolErrorAccount, GoodMessagesWithoutErrorsReduceNothing) {
  ProtocolErrorAccount acc;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(acc.onMessageRead().reduced);
  EXPECT_EQ(acc.errors(), 0);
}

}  // namespace
}  // namespace tessaro
