// The COM plumbing: table-driven QueryInterface, reference counting,
// aggregation, class factories and their cache, and the module lock count.
#include <gtest/gtest.h>

#include "platform/com/class_factory.h"
#include "platform/com/com_object.h"
#include "platform/com/module_lock.h"
#include "tests/server/test_com_class.h"

namespace {

using servertest::IID_ITestAlpha;
using servertest::IID_ITestBeta;
using servertest::IID_ITestOuterOnly;
using servertest::ITestAlpha;
using servertest::ITestBeta;
using servertest::TestObject;
using tessaro::com::ModuleLock;

// Checks object creation, QueryInterface, aggregation, class factories and the module lock through
// calls a COM client would make. Objects come either straight from createComObject or through a
// ClassFactoryCache and CreateInstance, and are judged by pointers, HRESULTs and counts. Two
// counters are shared by the tests: TestObject::live has to return to zero, ModuleLock::count() to
// the value read beforehand. A test must therefore release each reference it receives, or later
// tests see the leftovers.
const CLSID kTestClsid = {0x8D1C6B40, 0x1C2E, 0x4C0B, {0x9A, 0x11, 0x31, 0x5E, 0x02, 0x7A, 0x44, 0x10}};
// Differs from kTestClsid in the last byte alone (0x11 against 0x10), so a lookup that compared
// less than the whole CLSID would find the wrong class.
const CLSID kStrangerClsid = {0x8D1C6B40, 0x1C2E, 0x4C0B, {0x9A, 0x11, 0x31, 0x5E, 0x02, 0x7A, 0x44, 0x11}};

// Preset in out pointers before calls that should fail: a callee that returns an error without
// writing null leaves 0x1234 behind, which the null check catches.
void* const kGarbage = reinterpret_cast<void*>(0x1234);

// The caller owns the one reference returned. EXPECT is used because gtest's ASSERT needs a void
// function; callers check for null themselves.
ITestAlpha* createAlpha() {
    void* out = nullptr;
    EXPECT_EQ(tessaro::com::createComObject<TestObject>(nullptr, IID_ITestAlpha, &out), S_OK);
    return static_cast<ITestAlpha*>(out);
}

TEST(ComInterfaceTable, AnswersInTableOrderWithIUnknownAsTheFirstEntry) {
    ITestAlpha* alpha = createAlpha();
    ASSERT_NE(alpha, nullptr);
    void* beta = nullptr;
    ASSERT_EQ(alpha->QueryInterface(IID_ITestBeta, &beta), S_OK);
    struct Case {
        const IID* iid;
        HRESULT result;
        void* pointer;
    } const cases[] = {
        {&IID_IUnknown, S_OK, beta},
        {&IID_ITestBeta, S_OK, beta},
        {&IID_ITestAlpha, S_OK, alpha},
        {&IID_ITestOuterOnly, E_NOINTERFACE, nullptr},
        {&IID_IClassFactory, E_NOINTERFACE, nullptr},
    };
    // Five interfaces asked through two entry points make ten queries. beta is a void*, so it must
    // become ITestBeta again before the conversion to IUnknown. IID_IUnknown has to give one
    // address from both sides, since COM clients compare it to recognise the same object.
    for (const Case& c : cases) {
        // Through both interfaces: the answer must not depend on the entry point.
        for (IUnknown* from : {static_cast<IUnknown*>(alpha), static_cast<IUnknown*>(static_cast<ITestBeta*>(beta))}) {
            void* out = kGarbage;
            EXPECT_EQ(from->QueryInterface(*c.iid, &out), c.result);
            EXPECT_EQ(out, c.pointer);
            // A successful query adds a reference; dropping it here leaves just the two held by
            // alpha and beta, so the releases after the loop reach zero.
            if (out != nullptr) static_cast<IUnknown*>(out)->Release();
        }
    }
    EXPECT_EQ(alpha->QueryInterface(IID_ITestAlpha, nullptr), E_POINTER);
    static_cast<ITestBeta*>(beta)->Release();
    alpha->Release();
    EXPECT_EQ(TestObject::live, 0);
}

TEST(ComObjectLifetime, CountsReferencesAndHoldsTheModuleWhileAlive) {
    const LONG locksBefore = ModuleLock::count();
    ITestAlpha* alpha = createAlpha();
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(TestObject::live, 1);
    EXPECT_EQ(ModuleLock::count(), locksBefore + 1);
    EXPECT_EQ(alpha->AddRef(), 2u);
    EXPECT_EQ(alpha->Release(), 1u);
    EXPECT_EQ(alpha->alpha(), 1);
    EXPECT_EQ(alpha->Release(), 0u);
    EXPECT_EQ(TestObject::live, 0);
    EXPECT_EQ(ModuleLock::count(), locksBefore);
}

TEST(ComObjectCreation, RefusalsLeaveNoObjectBehind) {
    const LONG locksBefore = ModuleLock::count();
    servertest::TestOuter outer;
    // The first row fails for lack of the interface. The second asks for one the class does have,
    // so its refusal comes from the outer pointer: an aggregated object may be created only as
    // IID_IUnknown.
    struct Case {
        const char* what;
        IUnknown* outer;
        const IID* iid;
        HRESULT result;
    } const cases[] = {
        {"interface the class lacks", nullptr, &IID_ITestOuterOnly, E_NOINTERFACE},
        {"aggregation asking for an interface", &outer, &IID_ITestAlpha, CLASS_E_NOAGGREGATION},
    };
    for (const Case& c : cases) {
        void* out = kGarbage;
        EXPECT_EQ(tessaro::com::createComObject<TestObject>(c.outer, *c.iid, &out), c.result) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(TestObject::live, 0) << c.what;
        EXPECT_EQ(ModuleLock::count(), locksBefore) << c.what;
    }
    EXPECT_EQ(outer.references, 1u);
    EXPECT_EQ(tessaro::com::createComObject<TestObject>(nullptr, IID_ITestAlpha, nullptr), E_POINTER);

    void* out = kGarbage;
    // The failure has to arrive as an HRESULT, as no C++ exception may cross a COM call, and a
    // leftover module count would keep the DLL from unloading.
    EXPECT_EQ(tessaro::com::createComObject<servertest::ThrowingObject>(nullptr, IID_ITestAlpha, &out),
              E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ModuleLock::count(), locksBefore);
}

TEST(ComAggregation, InterfacesDelegateToTheOuterAndTheInnerUnknownOwnsTheCount) {
    servertest::TestOuter outer;
    void* out = nullptr;
    ASSERT_EQ(tessaro::com::createComObject<TestObject>(&outer, IID_IUnknown, &out), S_OK);
    auto* inner = static_cast<IUnknown*>(out);
    outer.inner = inner;
    EXPECT_EQ(TestObject::live, 1);

    // The inner unknown is its own identity, apart from the table entries.
    void* self = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &self), S_OK);
    EXPECT_EQ(self, inner);
    inner->Release();

    void* alphaOut = nullptr;
    // The query goes to the inner unknown, but the interface it returns counts on the outer,
    // taking outer.references from 1 to 2.
    ASSERT_EQ(inner->QueryInterface(IID_ITestAlpha, &alphaOut), S_OK);
    auto* alpha = static_cast<ITestAlpha*>(alphaOut);
    EXPECT_NE(alphaOut, static_cast<void*>(inner));
    // The reference handed out belongs to the outer object.
    EXPECT_EQ(outer.references, 2u);

    alpha->AddRef();
    EXPECT_EQ(outer.references, 3u);
    alpha->Release();
    EXPECT_EQ(outer.references, 2u);

    // QueryInterface through an inner interface is the outer's: identity and
    // the outer's own interfaces.
    const int queriesBefore = outer.queries;
    void* identity = nullptr;
    ASSERT_EQ(alpha->QueryInterface(IID_IUnknown, &identity), S_OK);
    // The cast to IUnknown comes before the one to void*, so that the address compared is that of
    // the base subobject.
    EXPECT_EQ(identity, static_cast<void*>(static_cast<IUnknown*>(&outer)));
    void* outerOnly = nullptr;
    EXPECT_EQ(alpha->QueryInterface(IID_ITestOuterOnly, &outerOnly), S_OK);
    EXPECT_EQ(outer.queries, queriesBefore + 2);
    static_cast<IUnknown*>(identity)->Release();
    static_cast<IUnknown*>(outerOnly)->Release();
    EXPECT_EQ(outer.references, 2u);
    alpha->Release();
    EXPECT_EQ(outer.references, 1u);

    // The outer being back at one does not end the inner object; that takes the release of the
    // inner unknown's own last reference.
    EXPECT_EQ(TestObject::live, 1);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(TestObject::live, 0);
}

// Each test gets a fresh cache over a one-class table. Member order matters: cache_ is built from
// classes_, and locksBefore_ is read after both, so a count held by the cache itself would already
// be in the baseline.
class ClassFactoryTest : public ::testing::Test {
protected:
    const tessaro::com::ClassEntry classes_[1] = {{&kTestClsid, &tessaro::com::createComObject<TestObject>}};
    tessaro::com::ClassFactoryCache cache_{classes_};
    LONG locksBefore_ = ModuleLock::count();

    IClassFactory* factory() {
        void* out = nullptr;
        EXPECT_EQ(cache_.getClassObject(kTestClsid, IID_IClassFactory, &out), S_OK);
        return static_cast<IClassFactory*>(out);
    }
};

TEST_F(ClassFactoryTest, HandsOutOneCachedFactoryPerClass) {
    IClassFactory* first = factory();
    IClassFactory* second = factory();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    void* unknown = nullptr;
    ASSERT_EQ(cache_.getClassObject(kTestClsid, IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void*>(first));
    static_cast<IUnknown*>(unknown)->Release();
    second->Release();
    first->Release();
    // The cache is still alive here, so a factory it merely keeps must not count as a module lock.
    EXPECT_EQ(ModuleLock::count(), locksBefore_);
}

TEST_F(ClassFactoryTest, RefusesStrangersAndNullPointers) {
    void* out = kGarbage;
    EXPECT_EQ(cache_.getClassObject(kStrangerClsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cache_.getClassObject(kTestClsid, IID_IClassFactory, nullptr), E_POINTER);
    out = kGarbage;
    // The class is known, but the request goes to its factory, which does not have the interfaces
    // of the objects it makes.
    EXPECT_EQ(cache_.getClassObject(kTestClsid, IID_ITestAlpha, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_ITestAlpha, nullptr), E_POINTER);
    servertest::TestOuter outer;
    out = kGarbage;
    EXPECT_EQ(f->CreateInstance(&outer, IID_ITestAlpha, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    f->Release();
}

TEST_F(ClassFactoryTest, CreatesObjectsStandaloneAndAggregated) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    void* out = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_ITestBeta, &out), S_OK);
    EXPECT_EQ(static_cast<ITestBeta*>(out)->beta(), 2);
    static_cast<ITestBeta*>(out)->Release();

    servertest::TestOuter outer;
    ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, &out), S_OK);
    EXPECT_EQ(TestObject::live, 1);
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(TestObject::live, 0);
    f->Release();
}

// DllCanUnloadNow's rule: no objects, no LockServer locks, no client holding
// a factory.
TEST_F(ClassFactoryTest, ModuleLockFollowsLockServerObjectsAndHeldFactories) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ModuleLock::count(), locksBefore_ + 1);  // the held factory
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(ModuleLock::count(), locksBefore_ + 3);
    void* object = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_ITestAlpha, &object), S_OK);
    // From baseline + 3 (the held factory and two locks), the new object adds one and this release
    // takes one away, so the sum stays at 3.
    f->Release();
    EXPECT_EQ(ModuleLock::count(), locksBefore_ + 3);  // two locks and the object
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(ModuleLock::count(), locksBefore_ + 1);
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(ModuleLock::count(), locksBefore_);
}

TEST_F(ClassFactoryTest, FactoryAnswersOnlyItsOwnInterfaces) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    void* out = kGarbage;
    EXPECT_EQ(f->QueryInterface(IID_ITestAlpha, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(f->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
    f->Release();
}

}  // namespace
