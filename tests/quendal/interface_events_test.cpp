// Tests of the named interface events.
#include "quendal/interface_events.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(InterfaceEvents, CreateShareOpenAndForget) {
  EXPECT_EQ(OpenEventForInterface("SmppSubmitAsync", "T1"), nullptr);
  InterfaceEvent event = CreateEventForInterface("SmppSubmitAsync", "T1");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(CreateEventForInterface("SmppSubmitAsync", "T1"), event);
  EXPECT_EQ(OpenEventForInterface("SmppSubmitAsync", "T1"), event);
  // Names are case-sensitive and include the prefix.
  EXPECT_EQ(OpenEventForInterface("SmppSubmitAsync", "t1"), nullptr);
  EXPECT_EQ(OpenEventForInterface("Other", "T1"), nullptr);
  EXPECT_FALSE(event->manual_reset());

  // Once the last holder lets go the name is free again.
  event.reset();
  EXPECT_EQ(OpenEventForInterface("SmppSubmitAsync", "T1"), nullptr);
  SetEventForInterface("SmppSubmitAsync", "T1");  // no event: nothing happens
}

TEST(InterfaceEvents, SetFromAnotherThreadWakesOneWait) {
  InterfaceEvent event = CreateEventForInterface("SmppSubmitAsync", "0000001C");
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->Wait(0));
  std::thread setter([] { SetEventForInterface("SmppSubmitAsync", "0000001C"); });
  EXPECT_TRUE(event->Wait(10000));
  setter.join();
  EXPECT_FALSE(event->Wait(0));  // auto-reset: the one Set was consumed
}

}  // namespace
