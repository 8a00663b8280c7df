// The call layer's request messages as the session keeps them: their memory summed, and the one
// nearest completion found as they progress.
#include "rpc/http2/request_messages.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(RequestMessages, TheNearestFollowsTheMessagesAsTheyProgressAndEnd) {
  RequestMessages messages;
  EXPECT_EQ(messages.nearest(), 0);
  messages.progress(1, 100);
  messages.progress(5, 50);
  messages.progress(3, 50);
  EXPECT_EQ(messages.nearest(), 3) << "the lowest of equals";
  messages.progress(1, 10);
  EXPECT_EQ(messages.nearest(), 1) << "moved past the others";
  messages.progress(1, 10);
  EXPECT_EQ(messages.nearest(), 1);
  messages.ended(1);
  EXPECT_EQ(messages.nearest(), 3);
  messages.progress(3, 60);
  EXPECT_EQ(messages.nearest(), 5) << "its old place is gone";
  messages.progress(7, 55);
  messages.progress(5, 70);
  EXPECT_EQ(messages.nearest(), 7) << "moved behind the others";
  messages.ended(7);
  messages.ended(5);
  messages.ended(9);  // never arrived: nothing to do
  EXPECT_EQ(messages.nearest(), 3);
  messages.ended(3);
  EXPECT_EQ(messages.nearest(), 0);
  messages.progress(1, 5);
  EXPECT_EQ(messages.nearest(), 1) << "a stream that ended may be watched anew";
}

TEST(RequestMessages, BufferedIsTheSumOfWhatTheMessagesTakeNow) {
  RequestMessages messages;
  messages.memory(0, 100);
  messages.memory(0, 50);
  messages.memory(100, 200);  // grown
  EXPECT_EQ(messages.buffered(), 250u);
  messages.memory(50, 0);   // taken by its handler
  messages.memory(200, 0);  // released
  EXPECT_EQ(messages.buffered(), 0u);
}

}  // namespace
}  // namespace rpc
