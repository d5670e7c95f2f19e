// The cross-process check: a second process plays the companion service
// (tessaro-service-probe, beside this test) and reads back what an object of
// this process published.
#include <gtest/gtest.h>

#include <string>

#include "control/shared_memory_access_handler.h"
#include "tests/control/service_test_support.h"

namespace tessaro {
namespace {

// The probe, started with pipes on its stdin and stdout.
class ProbeProcess {
public:
    // If either pipe can't be made, the constructor returns with started_ still false, so a test
    // has to check started() before it reads or writes.
    explicit ProbeProcess(const std::wstring& arguments) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!CreatePipe(&childIn, &toChild_, &inherit, 0) || !CreatePipe(&fromChild_, &childOut, &inherit, 0)) return;
        // The child inherits every inheritable handle. With a copy of the write end of its own
        // stdin it would never see the end of its input, so this side's two ends are taken out of
        // inheritance.
        SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);

        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring path(self, n);
        path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"tessaro-service-probe.exe";
        std::wstring commandLine = L"\"" + path + L"\" " + arguments;

        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // The handles in startup reach the child only because inheritance is TRUE. CreateProcessW
        // may write into the command line, hence the mutable data().
        started_ = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process_) != FALSE;
        // This process must drop its copies of the child's ends. While it held the write end of
        // the output pipe, readLine would block after the probe had ended instead of seeing the
        // end.
        CloseHandle(childIn);
        CloseHandle(childOut);
    }
    ~ProbeProcess() {
        if (started_) {
            // A probe still running when a test ends early gets 15 seconds to finish, then is
            // ended with code 3 so that it doesn't outlive the test.
            if (WaitForSingleObject(process_.hProcess, 15000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 3);
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
        if (toChild_ != nullptr) CloseHandle(toChild_);
        if (fromChild_ != nullptr) CloseHandle(fromChild_);
    }

    bool started() const { return started_; }

    // The next line of its output without the line end; empty at its end.
    std::string readLine() {
        std::string line;
        char c;
        DWORD got = 0;
        // Reads one byte at a time so that nothing past the line end is taken from the next line.
        // The read blocks until a byte arrives and fails once the probe's end is closed, which
        // returns whatever was collected.
        while (ReadFile(fromChild_, &c, 1, &got, nullptr) && got == 1) {
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        return line;
    }
    void writeLine(const char* text) {
        DWORD written = 0;
        WriteFile(toChild_, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
        WriteFile(toChild_, "\n", 1, &written, nullptr);
    }
    DWORD exitCode() {
        WaitForSingleObject(process_.hProcess, 15000);
        // The 99 remains if the query fails, and a probe still running after the wait reports
        // STILL_ACTIVE (259). Neither passes for the 0 the tests expect.
        DWORD code = 99;
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

private:
    HANDLE toChild_ = nullptr;
    HANDLE fromChild_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// Two lowercase digits per byte in memory order, high half first: 0xAF becomes "af". The unsigned
// type keeps the shifted index within 0 to 15.
std::string hexOf(const InstanceStatusRecord& record) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof(record); ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

struct ProbeReport {
    std::string signal, owned, record;
};

// The order of the reads is the order in which the probe prints. The "ready" line must have been
// read before, or each field would receive the line before its own.
ProbeReport readReport(ProbeProcess& probe) {
    ProbeReport r;
    r.signal = probe.readLine();
    r.owned = probe.readLine();
    r.record = probe.readLine();
    return r;
}

TEST(ServiceProbeTest, TheServiceReadsThePublishedRecordByteForByte) {
    ProbeProcess probe(L"--tag 5 --wait-ms 10000");
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.readLine(), "ready");

    CSharedMemoryAccessHandler handler;
    handler.openServiceMutex();
    ASSERT_TRUE(handler.openServiceSharedMemory());
    const InstanceStatusRecord record = testsupport::patternedRecord(17);
    handler.publishStatus(record);

    const ProbeReport report = readReport(probe);
    EXPECT_EQ(report.signal, "signal yes");
    EXPECT_EQ(report.owned, "owned C0FFEE11");
    EXPECT_EQ(report.record, "record " + hexOf(record));
    EXPECT_EQ(probe.exitCode(), 0u);
}

TEST(ServiceProbeTest, ARegionWithTheWrongTagReceivesNothing) {
    ProbeProcess probe(L"--tag 4 --wait-ms 10000");
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.readLine(), "ready");

    CSharedMemoryAccessHandler handler;
    handler.openServiceMutex();
    // The open reports failure for tag 4, yet the event is signalled below, so the result of the
    // open doesn't decide whether publishStatus signals.
    EXPECT_FALSE(handler.openServiceSharedMemory());
    handler.publishStatus(testsupport::patternedRecord(17));

    const ProbeReport report = readReport(probe);
    EXPECT_EQ(report.signal, "signal yes") << "the event is still set";
    // Two digits per byte, so a slot that was never written reads as twice its size in zeros.
    EXPECT_EQ(report.record, "record " + std::string(2 * sizeof(InstanceStatusRecord), '0'));
    EXPECT_EQ(probe.exitCode(), 0u);
}

TEST(ServiceProbeTest, APublishWhileTheServiceHoldsTheMutexIsLost) {
    ProbeProcess probe(L"--tag 5 --hold-mutex --wait-ms 500");
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.readLine(), "ready");

    CSharedMemoryAccessHandler handler;
    handler.openServiceMutex();
    ASSERT_TRUE(handler.openServiceSharedMemory());
    const DWORD start = GetTickCount();
    handler.publishStatus(testsupport::patternedRecord(17));  // gives up after 100 ms
    const DWORD waited = GetTickCount() - start;
    // Sent only after publishStatus has returned; an earlier release could let the publish take
    // the mutex and succeed.
    probe.writeLine("release");

    const ProbeReport report = readReport(probe);
    EXPECT_EQ(report.signal, "signal no");
    EXPECT_EQ(report.record, "record " + std::string(2 * sizeof(InstanceStatusRecord), '0'));
    EXPECT_EQ(probe.exitCode(), 0u);
    // The time is printed and not checked, so a slow machine can't fail the test.
    std::printf("publish gave up after %lu ms\n", static_cast<unsigned long>(waited));
}

}  // namespace
}  // namespace tessaro
