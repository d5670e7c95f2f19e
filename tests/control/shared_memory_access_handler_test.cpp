// Publishing the status record to the companion service, with this process
// playing the service (the named objects behave the same within one process),
// and the security of the events the effect objects create.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "control/shared_memory_access_handler.h"
#include "platform/security_api.h"
#include "tests/control/service_test_support.h"

namespace tessaro {
namespace {

using testsupport::patternedRecord;
using testsupport::ServiceObjects;

// Whether another thread can take the mutex right now (it releases it again).
bool mutexIsFree(HANDLE mutex) {
    bool free = false;
    // A Win32 mutex can be taken again by the thread that owns it, so a wait on the calling thread
    // would succeed even if that thread still held it. Only another thread can tell.
    std::thread probe([&] {
        const DWORD r = WaitForSingleObject(mutex, 0);
        // WAIT_ABANDONED grants ownership as well, so both results need the release, which has to
        // come from this same thread.
        free = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
        if (free) ReleaseMutex(mutex);
    });
    // The join comes before free is read, so the two threads don't race on it.
    probe.join();
    return free;
}

// A handler opened the way an effect object opens it: the mutex at
// construction, the shared memory at Initialize.
bool openLikeAnEffectObject(CSharedMemoryAccessHandler& handler) {
    handler.openServiceMutex();
    return handler.openServiceSharedMemory();
}

TEST(ServiceSharedMemoryTest, APublishLandsAtOffsetEightAndSignalsTheService) {
    ServiceObjects service;
    ASSERT_TRUE(service.complete());
    CSharedMemoryAccessHandler handler;
    ASSERT_TRUE(openLikeAnEffectObject(handler));

    const InstanceStatusRecord record = patternedRecord(3);
    handler.publishStatus(record);
    EXPECT_TRUE(service.slotHolds(record));
    EXPECT_EQ(service.ownedWord(), 0xC0FFEE11u) << "offset 0 belongs to the service";
    // The event is auto-reset, so this check also consumes the signal.
    EXPECT_TRUE(service.signalled());
    EXPECT_TRUE(mutexIsFree(service.mutex()));
}

TEST(ServiceSharedMemoryTest, TwoObjectsLeaveTheSecondRecordAndSignalTwice) {
    ServiceObjects service;
    CSharedMemoryAccessHandler first, second;
    ASSERT_TRUE(openLikeAnEffectObject(first));
    ASSERT_TRUE(openLikeAnEffectObject(second));
    const InstanceStatusRecord a = patternedRecord(1), b = patternedRecord(2);
    first.publishStatus(a);
    // An auto-reset event doesn't count: two sets with no wait between them leave one signal.
    // Consuming the first here makes the later check prove that the second publish signalled too.
    EXPECT_TRUE(service.signalled());
    EXPECT_TRUE(service.slotHolds(a));
    second.publishStatus(b);
    EXPECT_TRUE(service.signalled());
    EXPECT_TRUE(service.slotHolds(b));
}

TEST(ServiceSharedMemoryTest, AnUnknownLayoutTagReceivesNothingButIsStillSignalled) {
    ServiceObjects service({.tag = 4});
    CSharedMemoryAccessHandler handler;
    EXPECT_FALSE(openLikeAnEffectObject(handler));
    // The mapping opened but its tag was refused, so the handler keeps the mapping handle without
    // a view. The publish below then has nowhere to write, but still sets the event.
    EXPECT_TRUE(handler.holdsServiceMapping());
    EXPECT_FALSE(handler.holdsServiceView());

    handler.publishStatus(patternedRecord(5));
    EXPECT_TRUE(service.slotIsEmpty());
    EXPECT_TRUE(service.signalled());
    EXPECT_TRUE(mutexIsFree(service.mutex()));
}

TEST(ServiceSharedMemoryTest, NothingIsPublishedWithoutTheServiceOrBeforeInitialisation) {
    // serviceBeforeConstruction says whether the service's objects exist when the handler looks
    // for the mutex, and opens is the expected result of openServiceSharedMemory. The last two
    // rows open successfully and still must publish nothing.
    struct Case {
        const char* name;
        ServiceObjects::Options service;
        bool serviceBeforeConstruction;
        bool zeroInstanceId;
        bool opens;
    };
    const Case cases[] = {
        {"no service at all", {.mapping = false, .event = false, .mutex = false}, true, false, false},
        {"no mapping", {.mapping = false}, true, false, false},
        {"no service event", {.event = false}, true, false, false},
        {"service started after construction", {}, false, false, true},
        {"record of an uninitialised object", {}, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSharedMemoryAccessHandler handler;
        // One of the two openServiceMutex calls runs per case. Called here, it finds no mutex, and
        // the later successful open of the shared memory doesn't make up for that.
        if (!c.serviceBeforeConstruction) handler.openServiceMutex();
        ServiceObjects service(c.service);
        if (c.serviceBeforeConstruction) handler.openServiceMutex();
        EXPECT_EQ(handler.openServiceSharedMemory(), c.opens);

        InstanceStatusRecord record = patternedRecord(9);
        // patternedRecord fills every byte with 1 to 251, so the identifier is non-zero unless it
        // is cleared here.
        if (c.zeroInstanceId) record.instanceId = GUID{};
        handler.publishStatus(record);
        // Without a mapping there is no view, and slotIsEmpty would read through a null pointer.
        if (service.region() != nullptr) {
            EXPECT_TRUE(service.slotIsEmpty());
        }
        // Without an event signalled() would wait on a null handle, so the check is made only
        // where the service has one.
        if (c.service.event) {
            EXPECT_FALSE(service.signalled());
        }
    }
}

TEST(ServiceSharedMemoryTest, ABusyMutexLosesThePublish) {
    ServiceObjects service;
    CSharedMemoryAccessHandler handler;
    ASSERT_TRUE(openLikeAnEffectObject(handler));

    // The service holds the mutex until the publish has given up.
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both events are manual-reset and unnamed: each is a gate that stays open once set, so it
    // doesn't matter whether the waiting thread arrives before or after the set.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The holder has to be a thread of its own. If this thread owned the mutex, the wait inside
    // publishStatus would succeed at once, as an owner may take it again.
    std::thread holder([&] {
        WaitForSingleObject(service.mutex(), INFINITE);
        SetEvent(taken);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(service.mutex());
    });
    // The publish may start only when the mutex is surely held; otherwise it could get in first
    // and the test would fail.
    WaitForSingleObject(taken, INFINITE);
    handler.publishStatus(patternedRecord(4));
    SetEvent(done);
    holder.join();

    EXPECT_TRUE(service.slotIsEmpty());
    EXPECT_FALSE(service.signalled());
    CloseHandle(taken);
    CloseHandle(done);
}

TEST(ServiceSharedMemoryTest, AnAbandonedMutexCountsAsAcquired) {
    ServiceObjects service;
    CSharedMemoryAccessHandler handler;
    ASSERT_TRUE(openLikeAnEffectObject(handler));
    std::thread owner([&] { WaitForSingleObject(service.mutex(), INFINITE); });  // ends without releasing
    // The mutex becomes abandoned when its owning thread ends, so the join must come before the
    // publish.
    owner.join();

    const InstanceStatusRecord record = patternedRecord(6);
    handler.publishStatus(record);
    EXPECT_TRUE(service.slotHolds(record));
    EXPECT_TRUE(service.signalled());
    // Shows that publishStatus releases the mutex after an abandoned wait too, and doesn't keep
    // the ownership it was given.
    EXPECT_TRUE(mutexIsFree(service.mutex()));
}

TEST(ServiceSharedMemoryTest, TheMutexIsOpenedOnceAndEverythingIsClosed) {
    ServiceObjects service;
    CSharedMemoryAccessHandler handler;
    handler.openServiceMutex();
    handler.openServiceMutex();
    ASSERT_TRUE(handler.holdsServiceMutex());
    ASSERT_TRUE(handler.openServiceSharedMemory());
    ASSERT_TRUE(handler.openServiceSharedMemory()) << "a second open replaces the first";
    handler.closeServiceObjects();
    EXPECT_FALSE(handler.holdsServiceMutex());
    EXPECT_FALSE(handler.holdsServiceMapping());
    EXPECT_FALSE(handler.holdsServiceView());
    EXPECT_FALSE(handler.holdsServiceEvent());
    // A publish on closed objects must be harmless. Nothing was published earlier in this test, so
    // an empty slot proves that this call wrote nothing.
    handler.publishStatus(patternedRecord(8));
    EXPECT_TRUE(service.slotIsEmpty());
}

// ---- status strings ----------------------------------------------------------

TEST(StatusStringTest, StringsAreCutTo255CharactersAndTerminated) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t stored;
    };
    // The lengths sit on both sides of the limit: 255 is stored whole, while 256 loses its last
    // character to the terminator. The empty string still counts as valid, unlike the null pointer
    // at the end of the test.
    const Case cases[] = {{"empty", 0, 0}, {"short", 12, 12}, {"255", 255, 255}, {"256", 256, 255}, {"300", 300, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstanceStatusRecord record{};
        // The filler makes leftovers visible. The loop below expects zeros in all places after the
        // text, so for "short" places 0 to 11 hold x and 12 onwards must have been cleared, not
        // just the first.
        std::fill(std::begin(record.renderEndpointId), std::end(record.renderEndpointId), u'#');
        const std::wstring text(c.length, L'x');
        setStatusString(record.renderEndpointId, record.renderEndpointValid, text.c_str());
        EXPECT_EQ(record.renderEndpointValid, 1);
        for (std::size_t i = 0; i < kStatusStringChars; ++i)
            ASSERT_EQ(record.renderEndpointId[i], i < c.stored ? u'x' : u'\0') << "at " << i;
        // The record started out all zero, so a non-zero value here or in the next check would
        // mean a write outside the string and its flag.
        EXPECT_EQ(record.reserved129, 0);
        EXPECT_EQ(record.friendlyNameValid, 0) << "the next field is untouched";
    }
    InstanceStatusRecord record{};
    // Set beforehand so that the change to 0 for a null string can be seen.
    record.copyrightValid = 1;
    setStatusString(record.copyright, record.copyrightValid, nullptr);
    EXPECT_EQ(record.copyrightValid, 0);
}

// ---- shared events -------------------------------------------------------------

std::wstring uniqueEventName() {
    // A fresh GUID per call keeps a test from opening an event that another test or a parallel run
    // has made.
    GUID g;
    CoCreateGuid(&g);
    // The text form of a GUID is 38 characters with its braces, 39 with the terminator, so it
    // fits.
    wchar_t text[40];
    StringFromGUID2(g, text, 40);
    return std::wstring(L"Global\\TessaroTestSharedEvent") + text;
}

// One entry of the expected access list: the identity and the exact mask, compared by position.
struct ExpectedAce {
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK mask;
};

TEST(SharedEventTest, EveryUserMaySignalAndWaitButOnlySystemAndAdministratorsOwnIt) {
    const std::wstring name = uniqueEventName();
    HANDLE event = CSharedMemoryAccessHandler::createSharedEvent(name.c_str());
    ASSERT_NE(event, nullptr);

    // READ_CONTROL is the right needed to read the security descriptor. Opening by name also shows
    // that the event can be found under that name.
    HANDLE reader = OpenEventW(READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(reader, nullptr);
    // dacl will point into the descriptor that GetSecurityInfo allocates, so only the descriptor
    // is freed, and only after the last use of dacl.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(reader, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);

    const ExpectedAce expected[] = {
        {WinWorldSid, SYNCHRONIZE | EVENT_MODIFY_STATE},
        {WinLocalSystemSid, EVENT_ALL_ACCESS},
        {WinBuiltinAdministratorsSid, EVENT_ALL_ACCESS},
    };
    // An extra entry would grant access that the table doesn't list. The equal count also keeps
    // expected[i] within bounds in the loop.
    ASSERT_EQ(dacl->AceCount, std::size(expected));
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        SCOPED_TRACE(i);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        // The cast above holds only for an allow entry, so the type is checked before the mask and
        // the SID are relied on.
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Header.AceFlags, 0) << "nothing inherits";
        BYTE sid[SECURITY_MAX_SID_SIZE];
        // CreateWellKnownSid takes the buffer size in and writes the used size back, so it is set
        // anew for each entry.
        DWORD sidSize = sizeof(sid);
        ASSERT_TRUE(CreateWellKnownSid(expected[i].who, nullptr, sid, &sidSize));
        // SidStart is the first DWORD of a SID stored inside the entry, so its address is the
        // SID's. The cast is there because EqualSid takes non-const pointers.
        EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid));
        EXPECT_EQ(allowed->Mask, expected[i].mask);
    }
    EXPECT_EQ(expected[0].mask & (WRITE_DAC | WRITE_OWNER | DELETE), 0u) << "everyone cannot take the event over";
    LocalFree(descriptor);

    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(event, &flags));
    // Child processes started with handle inheritance must not receive the event.
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    CloseHandle(reader);
    CloseHandle(event);
}

TEST(SharedEventTest, AutoResetUnsignalledAndOpenedWhenItExists) {
    const std::wstring name = uniqueEventName();
    HANDLE event = CSharedMemoryAccessHandler::createSharedEvent(name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    HANDLE again = CSharedMemoryAccessHandler::createSharedEvent(name.c_str());
    ASSERT_NE(again, nullptr);
    // Creating an event whose name exists succeeds and tells so only through the last error, so it
    // is read before another API call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(SetEvent(again));
    // Set through one handle and waited for through the other. This wait consumes the signal,
    // which is why the next one times out.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "one event behind both names";
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto-reset";
    CloseHandle(again);
    CloseHandle(event);

    // An event that the companion service made first (its own security) opens.
    const std::wstring serviceName = uniqueEventName();
    // Made with default security instead of the list checked above, as another creator would. The
    // set and the wait below prove that both handles lead to the same event.
    HANDLE serviceEvent = CreateEventW(nullptr, FALSE, FALSE, serviceName.c_str());
    HANDLE opened = CSharedMemoryAccessHandler::createSharedEvent(serviceName.c_str());
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(SetEvent(serviceEvent));
    EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(opened);
    CloseHandle(serviceEvent);
}

}  // namespace
}  // namespace tessaro
