#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/critical_section.h"
#include "platform/system.h"

namespace {

TEST(GuidText, RoundTripsTheRegistryForm) {
    const GUID node = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    wchar_t text[40] = {};
    ASSERT_EQ(StringFromGUID2(node, text, 40), 39);
    EXPECT_EQ(std::wstring(text), L"{DFF21CE1-F70F-11D0-B917-00A0C9223196}");
    GUID back{};
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, node));
}

TEST(GuidText, RefusesTextThatIsNoGuid) {
    GUID g{};
    for (const wchar_t* bad : {L"", L"{DFF21CE1-F70F-11D0-B917-00A0C922319}", L"Speakers",
                               L"{DFF21CE1-F70F-11D0-B917-00A0C922319G}"}) {
        EXPECT_TRUE(FAILED(CLSIDFromString(bad, &g))) << std::wstring(bad).size();
    }
}

TEST(CriticalSectionTest, TryEnterFailsWhileAnotherThreadHoldsIt) {
    tessaro::CriticalSection section;
    section.enter();
    bool took = true;
    HANDLE done = nullptr;
    (void)done;
    std::thread other([&] { took = section.tryEnter(); if (took) section.leave(); });
    other.join();
    EXPECT_FALSE(took);
    section.leave();
    std::thread again([&] { took = section.tryEnter(); if (took) section.leave(); });
    again.join();
    EXPECT_TRUE(took);
}

}  // namespace
